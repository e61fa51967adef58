/*
 * Handles the public AfterConfirmEmail call. handle builds a mailer off the coroutine thread and
 * then runs confirm_email. confirm_email verifies the signed account id, reads the account, writes
 * it back confirmed and creates its instance of the default service plan. Each step returns on its
 * first failing status, so a later failure leaves earlier writes in place.
 */
#include "server/v1/hooks/after_confirm_email.hpp"

#include <optional>
#include <string>

#include "backend/store_rpc/account.hpp"
#include "backend/store_rpc/service_instance.hpp"
#include "common/consts.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "server/clients/mailer.hpp"
#include "server/v1/families/accounts.hpp"
#include "server/v1/kit/finds.hpp"

namespace zorvan::user_server::v1::after_confirm_email {

Task<Result<user::v1::AfterConfirmEmailResponse>> handle(Call& call,
                                                          const user::v1::AfterConfirmEmailRequest& request) {
  // The mailer is only built, never used: confirmation needs working e-mail.
  // Building it tests the SMTP connection, which blocks.
  auto mail = co_await offload([&] { return mailer::create(call.settings); });
  // A mailer failure ends the call before any store access.
  if (!mail) co_return fail(std::move(mail.error()));
  auto done = co_await confirm_email(call, request);
  if (!done) co_return fail(std::move(done.error()));
  co_return user::v1::AfterConfirmEmailResponse{};
}

Task<Result<void>> confirm_email(Call& call, const user::v1::AfterConfirmEmailRequest& request) {
  // Only the link of the e-mail proves the address: anything else is answered
  // as the store answers an unknown account, and the store is not asked.
  std::optional<std::string> id = accounts::verified_account_id(request.account_id(), call.settings.email_confirmation_secret);
  if (!id) co_return fail(grpc::StatusCode::NOT_FOUND, "Account not found");

  using Account = accounts::AccountFamily;
  ZV_TRY(found, finds::by_id<store_rpc::find_account, Account>(call, std::move(*id), Account::kind));
  // An account that is already confirmed returns success with nothing written, so calling again
  // creates no second service instance.
  if (found.email_confirmed()) co_return {};

  // The whole account as read is written back, with only email_confirmed changed.
  store::v1::UpdateAccountRequest update;
  *update.mutable_account() = std::move(found);
  update.mutable_account()->set_email_confirmed(true);
  ZV_TRY(updated, backend::ask<store_rpc::update_account>(call.backends, update));
  // The account is taken from the update's answer, and its id becomes the owner of the new
  // instance.
  ZV_TRY(confirmed, finds::record_of<Account>(updated, Account::kind));

  namespace offerings = common::consts::service_offerings;
  store::v1::CreateServiceInstanceRequest enrol;
  store::v1::ServiceInstance& instance = *enrol.mutable_service_instance();
  instance.set_service_id(std::string(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID));
  instance.set_plan_id(std::string(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID));
  // The built-in administrator is recorded as the creator, not the account itself.
  instance.set_created_by_account_id(std::string(common::ADMIN_ACCOUNT_ID));
  instance.set_owner_account_id(confirmed.id());
  auto created = co_await backend::ask<store_rpc::create_service_instance>(call.backends, enrol);
  // A failed enrolment returns its status, and the account stays confirmed.
  if (!created) co_return fail(std::move(created.error()));

  log::info(kTarget, "User enrolled in default service plan");
  co_return {};
}

}  // namespace zorvan::user_server::v1::after_confirm_email
