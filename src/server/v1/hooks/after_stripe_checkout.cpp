#include "server/v1/hooks/after_stripe_checkout.hpp"

#include <optional>
#include <string>
#include <vector>

#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/service_instance.hpp"
#include "core/async.hpp"
#include "server/clients/stripe.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/store_serde/service_instance.hpp"
#include "server/v1/families/stripe_checkout_sessions.hpp"

namespace zorvan::user_server::v1::after_stripe_checkout {

namespace {

// The subscription a completed checkout started; FailedPrecondition while
// Stripe does not report the checkout complete.
Task<Result<std::string>> completed_subscription(const stripe::StripeClient& billing, std::string stripe_id) {
  auto found = co_await offload([&] { return billing.find_checkout_session(stripe_id); });
  if (!found) co_return fail(std::move(found.error()));
  if (found->status != "complete" || !found->subscription || found->subscription->empty())
    co_return fail(grpc::StatusCode::FAILED_PRECONDITION, "The checkout has not been completed");
  co_return std::move(*found->subscription);
}

const std::string kAlreadyUsed =
    "This checkout's subscription already pays for a service instance; start a new checkout";

// The stored instances that carry the subscription. The store lists no
// instances by subscription: every instance is listed, with only the fields
// read here.
Task<Result<std::vector<store::v1::ServiceInstance>>> carrying(Call& call, const std::string& subscription) {
  store::v1::FindServiceInstancesRequest query;
  for (const char* path : {"id", "plan_id", "created_by_account_id", "stripe_subscription_id"})
    query.mutable_field_mask()->add_paths(path);
  ZV_TRY(reply, backend::ask<store_rpc::find_service_instances>(call.backends, query));
  std::vector<store::v1::ServiceInstance> found;
  for (store::v1::ServiceInstance& instance : *reply.mutable_service_instances()) {
    if (instance.has_stripe_subscription_id() && instance.stripe_subscription_id() == subscription)
      found.push_back(std::move(instance));
  }
  co_return found;
}

// A subscription pays for one instance. When an instance carries it already,
// the checkout was redeemed before: by this session when the instance is the
// one the session gives (the instance it names, or for a new instance one of
// the caller's), on the session's plan; then that instance is the answer and
// nothing is written. Any other carrier refuses the checkout
// (FailedPrecondition), before anything is written. Nothing when no instance
// carries it.
Task<Result<std::optional<store::v1::ServiceInstance>>> earlier_redemption(
    Call& call, const user::v1::StripeCheckoutSession& session, const std::string& subscription,
    std::string_view caller) {
  ZV_TRY(found, carrying(call, subscription));
  if (found.empty()) co_return std::optional<store::v1::ServiceInstance>();
  for (store::v1::ServiceInstance& instance : found) {
    const bool gives = session.has_existing_service_instance_id()
                           ? instance.id() == session.existing_service_instance_id()
                           : instance.created_by_account_id() == caller;
    if (gives && instance.plan_id() == session.plan_id()) co_return std::optional(std::move(instance));
  }
  co_return fail(grpc::StatusCode::FAILED_PRECONDITION, kAlreadyUsed);
}

// The instance the session names moves to the session's plan and the new
// subscription; the subscription it had before is cancelled. A checkout
// redeemed before changes nothing.
Task<Result<void>> handle_change_to_a_service_instance(Call& call, const stripe::StripeClient& billing,
                                                       const user::v1::StripeCheckoutSession& session,
                                                       std::string_view caller) {
  ZV_TRY(stored, service_instances::find_stored(call, session.existing_service_instance_id()));
  const user::v1::ServiceInstance stored_user = store_serde::service_instance::to_user(stored);
  ZV_TRY(writable, service_instances::check_can_write(call, stored_user, caller));
  ZV_TRY(subscription, completed_subscription(billing, session.stripe_id()));
  ZV_TRY(earlier, earlier_redemption(call, session, subscription, caller));
  if (earlier) co_return Result<void>{};
  const std::string previous = stored.stripe_subscription_id();
  store::v1::UpdateServiceInstanceRequest write;
  store::v1::ServiceInstance& changed = *write.mutable_service_instance();
  changed = std::move(stored);
  changed.set_plan_id(session.plan_id());
  changed.set_stripe_subscription_id(subscription);
  changed.set_updated_by_account_id(std::string(caller));
  ZV_TRY(updated, backend::ask<store_rpc::update_service_instance>(call.backends, write));
  if (previous != subscription) {
    auto cancelled = co_await service_instances::cancel_subscription(billing, previous);
    (void)cancelled;  // logged; the change stands
  }
  co_return Result<void>{};
}

// A new instance of the session's plan (and that plan's service) for the
// caller, created as CreateServiceInstance creates one, billed by the
// subscription of the checkout. A checkout redeemed before answers the
// instance it gave.
Task<Result<user::v1::ServiceInstance>> handle_creating_a_new_service_instance(
    Call& call, const stripe::StripeClient& billing, const user::v1::StripeCheckoutSession& session,
    std::string_view caller) {
  ZV_TRY(subscription, completed_subscription(billing, session.stripe_id()));
  ZV_TRY(earlier, earlier_redemption(call, session, subscription, caller));
  if (earlier) co_return store_serde::service_instance::to_user(*earlier);
  user::v1::ServiceInstance instance;
  instance.set_plan_id(session.plan_id());
  store::v1::FindPlanRequest query;
  query.set_id(session.plan_id());
  auto plan = co_await backend::ask<store_rpc::find_plan>(call.backends, query);
  if (plan && plan->has_plan()) instance.set_service_id(plan->plan().service_id());
  else if (!plan && plan.error().error_code() != grpc::StatusCode::NOT_FOUND) co_return fail(std::move(plan.error()));
  ZV_TRY(created, service_instances::create_subscribed(call, std::move(instance), std::move(subscription)));
  co_return created.service_instance();
}

}  // namespace

Task<Result<user::v1::AfterStripeCheckoutResponse>> handle(Call& call,
                                                           const user::v1::AfterStripeCheckoutRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(billing, stripe::StripeClient::create(call.settings));
  ZV_TRY(session, stripe_checkout_sessions::find_session(call, request.id()));
  ZV_TRY(readable, stripe_checkout_sessions::check_can_read(call, session, caller));
  user::v1::AfterStripeCheckoutResponse response;
  if (session.has_existing_service_instance_id()) {
    ZV_TRY(changed, handle_change_to_a_service_instance(call, billing, session, caller));
    response.set_service_instance_id(session.existing_service_instance_id());
  } else {
    ZV_TRY(created, handle_creating_a_new_service_instance(call, billing, session, caller));
    response.set_service_instance_id(created.id());
  }
  response.set_id(request.id());
  response.set_success_url(session.success_url());
  co_return response;
}

}  // namespace zorvan::user_server::v1::after_stripe_checkout
