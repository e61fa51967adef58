/*
 * Serves the Stripe checkout session RPCs: create, find one and validate. The rules require a plan
 * id and a plan the store holds; create authorizes the caller, applies them, drops the client's id
 * and creation time, records the caller as creator and writes the session to the store. find_one
 * loads the session by id and then checks that the caller may read it against its creator.
 * validate_rpc runs the same rules without authorizing anybody.
 */
#include "server/v1/families/stripe_checkout_sessions.hpp"

#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/stripe.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/stripe_checkout_session.hpp"
#include "server/v1/kit/validation_errors.hpp"

namespace zorvan::user_server::v1::stripe_checkout_sessions {

namespace serde = store_serde::stripe_checkout_session;
using Errors = std::vector<user::v1::ErrorObject>;
using SessionRecord = finds::Field<&store::v1::FindStripeCheckoutSessionResponse::has_stripe_checkout_session,
                                   &store::v1::FindStripeCheckoutSessionResponse::mutable_stripe_checkout_session>;

Task<Result<Errors>> validate(Call& call, const user::v1::StripeCheckoutSession& session) {
  Errors errors;
  // An empty plan id returns at once with one error, so no lookup is made for it.
  if (session.plan_id().empty()) {
    errors.push_back(validation_errors::error("A reference to a service plan is required"));
    co_return errors;
  }
  ZV_TRY(found, references::exists<store_rpc::find_plan>(call, session.plan_id(), kTarget,
                                                                     "Failure looking up service plan"));
  // A failed lookup has already ended the rules with its status through ZV_TRY; false here means
  // the store does not hold the plan.
  if (!found) errors.push_back(validation_errors::error("A service plan reference must be valid"));
  co_return errors;
}

Task<Result<void>> check_can_read(Call& call, const user::v1::StripeCheckoutSession& session,
                                  std::string_view caller) {
  const acl_check::Subject about{kTarget, "a stripe checkout session"};
  // Only the account id is set: the session's creator is the one owner compared.
  acl_check::Owner owner;
  owner.account_id = session.created_by_account_id();
  auto allowed = co_await acl_check::check_can_read(call.backends, owner, caller, about);
  co_return allowed;
}

Task<Result<user::v1::StripeCheckoutSession>> find_session(Call& call, std::string id) {
  // SessionRecord tells by_id which field of the store reply holds the session.
  ZV_TRY(stored, finds::by_id<store_rpc::find_stripe_checkout_session, SessionRecord>(call, std::move(id),
                                                                                    "a stripe checkout session"));
  co_return serde::to_user(stored);
}

// The store assigns the id and the creation time: a client's are dropped.
Task<Result<user::v1::CreateStripeCheckoutSessionResponse>> create(
    Call& call, const user::v1::CreateStripeCheckoutSessionRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  // A request without a session is InvalidArgument before any rule or lookup runs.
  if (!request.has_stripe_checkout_session())
    co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing stripe_checkout_session");
  user::v1::StripeCheckoutSession session = request.stripe_checkout_session();
  ZV_TRY(found, validate(call, session));
  // Any rule error ends the RPC here, so nothing is written for an invalid session.
  ZV_TRY(valid, validation_errors::reject(found, kTarget, "stripe_checkout_session"));
  session.clear_id();
  session.clear_created_at();
  session.set_created_by_account_id(caller);
  store::v1::CreateStripeCheckoutSessionRequest write;
  *write.mutable_stripe_checkout_session() = serde::to_store(session);
  ZV_TRY(created, backend::ask<store_rpc::create_stripe_checkout_session>(call.backends, write));
  user::v1::CreateStripeCheckoutSessionResponse response;
  // A reply without a session gives an empty response, not an error.
  if (created.has_stripe_checkout_session())
    *response.mutable_stripe_checkout_session() = serde::to_user(created.stripe_checkout_session());
  co_return response;
}

Task<Result<user::v1::FindStripeCheckoutSessionResponse>> find_one(
    Call& call, const user::v1::FindStripeCheckoutSessionRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(session, find_session(call, request.id()));
  // The lookup runs first, so an unknown id answers with its status before any right is checked.
  ZV_TRY(allowed, check_can_read(call, session, caller));
  user::v1::FindStripeCheckoutSessionResponse response;
  *response.mutable_stripe_checkout_session() = std::move(session);
  co_return response;
}

// Reads no caller.
Task<Result<user::v1::ValidateStripeCheckoutSessionResponse>> validate_rpc(
    Call& call, const user::v1::ValidateStripeCheckoutSessionRequest& request) {
  if (!request.has_stripe_checkout_session())
    co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing stripe_checkout_session");
  ZV_TRY(found, validate(call, request.stripe_checkout_session()));
  user::v1::ValidateStripeCheckoutSessionResponse response;
  // An empty error list is the answer for a valid session.
  for (auto& error : found) *response.add_errors() = std::move(error);
  co_return response;
}

}  // namespace zorvan::user_server::v1::stripe_checkout_sessions
