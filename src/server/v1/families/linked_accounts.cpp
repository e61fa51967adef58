/*
 * Checks linked accounts before they are written and, after a create or delete, reads back the
 * account they name for the response; the rows registered here hand each RPC to the shared CRUD
 * kit. The kit calls `validate` before a write and `after_create` or `after_delete` after it. Both
 * of those go through `reread_account`, which decides on read permission before any store call.
 */
#include "server/v1/families/linked_accounts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/store_rpc/account.hpp"
#include "common/consts.hpp"
#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/account.hpp"

namespace zorvan::user_server::v1::linked_accounts {

namespace {

using Kit = crud::Kit<LinkedAccountFamily>;
using user::v1::ErrorObject;

// The account a linked account names after a write, when the caller may read
// it (the account itself or the administrator). The write has happened: a
// failing re-read is logged and leaves it out.
Task<std::optional<user::v1::Account>> reread_account(Call& call, std::string account_id, std::string_view caller,
                                                      const std::string& linked_id) {
  // Only the account's own holder or the administrator gets it back; anyone else gets nothing,
  // without a store call.
  if (account_id != caller && caller != common::ADMIN_ACCOUNT_ID) co_return std::nullopt;
  store::v1::FindAccountRequest request;
  request.set_id(std::move(account_id));
  auto reply = co_await backend::ask<store_rpc::find_account>(call.backends, request);
  if (!reply) {
    log::error(kTarget, "Failure re-reading account", {{"err", display(reply.error())}, {"linkedAccount", linked_id}});
    co_return std::nullopt;
  }
  // A reply without an account, such as one deleted meanwhile, adds nothing to the response.
  if (!reply->has_account()) co_return std::nullopt;
  co_return store_serde::account::to_user(reply->account());
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::LinkedAccount& linked,
                                                std::string_view caller, const store::v1::LinkedAccount*) {
  std::vector<ErrorObject> errors;
  // A missing provider is recorded but does not stop validation, so it can be reported together
  // with the account errors below.
  if (linked.identity_provider().empty()) errors.push_back(validation_errors::error("An identity provider is required"));
  if (!linked.has_account_id()) {
    errors.push_back(validation_errors::error("A reference to a user is required"));
    // Without an account id there is nothing to look up, so validation ends here.
    co_return errors;
  }
  // Someone else's account gets the same message as an unknown one, so the reply does not show
  // whether that account exists.
  if (linked.account_id() != caller && caller != common::ADMIN_ACCOUNT_ID) {
    errors.push_back(validation_errors::error("A referenced user must be valid"));
    co_return errors;
  }
  ZV_TRY(found, references::exists<store_rpc::find_account>(call, linked.account_id(), kTarget,
                                                                        "Failure looking up user"));
  // Only the administrator, or a caller naming their own id, reaches the lookup; an id the store
  // does not hold is reported here.
  if (!found) errors.push_back(validation_errors::error("A referenced user must be valid"));
  co_return errors;
}

Task<void> after_create(Call& call, const crud::Written<LinkedAccountFamily>& written,
                        user::v1::CreateLinkedAccountResponse& response) {
  // When the write gave no record back, the id is empty; it is used only to label the log line of
  // a failing re-read.
  const std::string linked_id = *written.answered ? (*written.answered)->id() : std::string();
  auto account = co_await reread_account(call, written.sent->account_id(), written.caller, linked_id);
  if (account) *response.mutable_changed_account() = std::move(*account);
}

Task<void> after_delete(Call& call, const crud::Written<LinkedAccountFamily>& written,
                        user::v1::DeleteLinkedAccountResponse& response) {
  // A deleted linked account that named no account has nothing to read back.
  if (!written.before->has_account_id()) co_return;
  auto account = co_await reread_account(call, written.before->account_id(), written.caller, written.before->id());
  if (account) *response.mutable_changed_account() = std::move(*account);
}

// --- registration ------------------------------------------------------------------

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(
      unary("CreateLinkedAccount", &Kit::create<u::CreateLinkedAccountResponse, u::CreateLinkedAccountRequest>));
  rows.push_back(
      unary("DeleteLinkedAccount", &Kit::remove<u::DeleteLinkedAccountResponse, u::DeleteLinkedAccountRequest>));
  rows.push_back(unary("FindLinkedAccount", &Kit::find_one<u::FindLinkedAccountResponse, u::FindLinkedAccountRequest>));
  rows.push_back(
      unary("FindLinkedAccounts", &Kit::find_many<u::FindLinkedAccountsResponse, u::FindLinkedAccountsRequest>));
  // Validation failures are logged as "Failure validating linked account".
  rows.push_back(
      unary("UpdateLinkedAccount", &Kit::update<u::UpdateLinkedAccountResponse, u::UpdateLinkedAccountRequest>));
  rows.push_back(unary("ValidateLinkedAccount",
                       &Kit::validate_rpc<u::ValidateLinkedAccountResponse, u::ValidateLinkedAccountRequest>));
}

}  // namespace zorvan::user_server::v1::linked_accounts
