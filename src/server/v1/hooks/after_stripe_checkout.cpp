#include "server/v1/hooks/after_stripe_checkout.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <openssl/rand.h>

#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/service_instance.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "server/clients/stripe.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/store_serde/service_instance.hpp"
#include "server/v1/families/stripe_checkout_sessions.hpp"

namespace zorvan::user_server::v1::after_stripe_checkout {

namespace {

// A redemption is kept in the metadata of the subscription the checkout
// started: only holders of the platform's Stripe key can change it, and the
// retrieval of the checkout reads it along, so that naming a checkout again
// costs no search of the platform's instances.
const std::string kSessionKey = "zorvan_checkout_session";   // the session record that redeemed it
const std::string kInstanceKey = "zorvan_service_instance";  // the instance it gave, once known
const std::string kTokenKey = "zorvan_redemption";           // the redemption's own random token

const std::string kAlreadyUsed =
    "This checkout's subscription already pays for a service instance; start a new checkout";

// The subscription of a completed checkout, with its metadata; FailedPrecondition
// while Stripe does not report the checkout complete.
Task<Result<stripe::Subscription>> completed_subscription(const stripe::StripeClient& billing, std::string stripe_id) {
  auto found = co_await offload([&] { return billing.find_checkout_session(stripe_id); });
  if (!found) co_return fail(std::move(found.error()));
  if (found->status != "complete" || !found->subscription || found->subscription->id.empty())
    co_return fail(grpc::StatusCode::FAILED_PRECONDITION, "The checkout has not been completed");
  co_return std::move(*found->subscription);
}

// An earlier redemption of the checkout, as its subscription records it: the
// session record that redeemed it, and the instance it gave (empty while that
// redemption has not recorded one: it is under way, or failed after its mark).
struct Redemption {
  std::string session_id;
  std::string instance_id;
};

std::optional<Redemption> earlier_redemption(const stripe::Subscription& subscription) {
  const auto session = subscription.metadata_value(kSessionKey);
  if (!session) return std::nullopt;
  return Redemption{std::string(*session), std::string(subscription.metadata_value(kInstanceKey).value_or(""))};
}

// A checkout redeemed before writes nothing again. It answers the instance
// it gave when named through the same session record, while that instance
// exists, carries the subscription and is the caller's (its creator: the
// write rule); anything else is FailedPrecondition. `named` is the instance
// the session names on the change road, already found and writable.
Task<Result<store::v1::ServiceInstance>> given_before(Call& call, const Redemption& earlier,
                                                      const user::v1::StripeCheckoutSession& session,
                                                      const std::string& subscription, std::string_view caller,
                                                      const store::v1::ServiceInstance* named) {
  const auto refused = [] { return fail(grpc::StatusCode::FAILED_PRECONDITION, kAlreadyUsed); };
  if (earlier.session_id != session.id() || earlier.instance_id.empty()) co_return refused();
  store::v1::ServiceInstance instance;
  if (named) {
    if (earlier.instance_id != named->id()) co_return refused();
    instance = *named;
  } else {
    auto found = co_await service_instances::find_stored(call, earlier.instance_id);
    if (!found && found.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return refused();
    if (!found) co_return fail(std::move(found.error()));
    instance = std::move(*found);
  }
  if (instance.stripe_subscription_id() != subscription) co_return refused();
  acl_check::Owner creator;
  creator.account_id = instance.created_by_account_id();
  ZV_TRY(mine, acl_check::can_write(call.backends, std::move(creator), caller));
  if (!mine) co_return refused();
  co_return instance;
}

// A random token that tells this redemption's mark from any other's.
Result<std::string> fresh_token() {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return fail(grpc::StatusCode::INTERNAL, "Failure generating a redemption token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : random) {
    token += kHex[c >> 4];
    token += kHex[c & 0xF];
  }
  return token;
}

// Marks the checkout redeemed by the session record, before anything is
// written for it: from here on it is never redeemed again, whatever fails
// later. `instance_id` is the instance it gives when known beforehand (the
// change road); empty, it clears a value found there. The update carries a
// token of its own under an idempotency key of the subscription, so that of
// two redemptions that both found the checkout unredeemed Stripe carries out
// the first alone and refuses the other (a status; nothing written).
Task<Result<void>> mark_redeemed(const stripe::StripeClient& billing, const std::string& subscription,
                                 const std::string& session_id, const std::string& instance_id) {
  // An empty value would remove the key and leave no mark.
  if (session_id.empty()) co_return fail(grpc::StatusCode::INTERNAL, "The checkout session record has no id");
  ZV_TRY(token, fresh_token());
  const std::array<std::pair<std::string, std::string>, 3> metadata{
      {{kSessionKey, session_id}, {kInstanceKey, instance_id}, {kTokenKey, std::move(token)}}};
  const std::string key = "zorvan-redemption-" + subscription;
  auto marked = co_await offload([&] { return billing.update_subscription_metadata(subscription, metadata, key); });
  if (!marked) co_return fail(std::move(marked.error()));
  co_return Result<void>{};
}

// The instance a new-instance redemption gave, added to its mark. A failure
// is logged and changes nothing else: the instance stands, and the checkout
// stays redeemed, without an instance to answer when named again.
Task<void> record_instance(const stripe::StripeClient& billing, const std::string& subscription,
                           const std::string& instance_id) {
  const std::array<std::pair<std::string, std::string>, 1> metadata{{{kInstanceKey, instance_id}}};
  auto recorded = co_await offload([&] { return billing.update_subscription_metadata(subscription, metadata); });
  if (!recorded)
    log::error(kTarget, "Failed recording the service instance of a redeemed Stripe checkout",
               {{"e", stripe::debug(recorded.error())},
                {"subscription", subscription},
                {"serviceInstance", instance_id}});
}

// The write after the mark failed: the checkout is redeemed without its
// instance written, which someone must set right by hand.
void log_unwritten(const grpc::Status& status, const std::string& subscription, const std::string& session_id) {
  log::error(kTarget,
             "Failed writing the service instance of a redeemed Stripe checkout; customer will be overcharged if this "
             "is not manually remediated",
             {{"e", display(status)}, {"subscription", subscription}, {"session", session_id}});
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
  if (auto earlier = earlier_redemption(subscription)) {
    ZV_TRY(given, given_before(call, *earlier, session, subscription.id, caller, &stored));
    co_return Result<void>{};
  }
  ZV_TRY(marked, mark_redeemed(billing, subscription.id, session.id(), stored.id()));
  const std::string previous = stored.stripe_subscription_id();
  store::v1::UpdateServiceInstanceRequest write;
  store::v1::ServiceInstance& changed = *write.mutable_service_instance();
  changed = std::move(stored);
  changed.set_plan_id(session.plan_id());
  changed.set_stripe_subscription_id(subscription.id);
  changed.set_updated_by_account_id(std::string(caller));
  auto updated = co_await backend::ask<store_rpc::update_service_instance>(call.backends, write);
  if (!updated) {
    log_unwritten(updated.error(), subscription.id, session.id());
    co_return fail(std::move(updated.error()));
  }
  if (previous != subscription.id) {
    auto cancelled = co_await service_instances::cancel_subscription(billing, previous);
    (void)cancelled;  // logged; the change stands
  }
  co_return Result<void>{};
}

// A new instance of the session's plan (and that plan's service) for the
// caller, created as CreateServiceInstance creates one, billed by the
// subscription of the checkout: every check first, then the mark, the write,
// and the instance added to the mark. A checkout redeemed before answers the
// instance it gave.
Task<Result<user::v1::ServiceInstance>> handle_creating_a_new_service_instance(
    Call& call, const stripe::StripeClient& billing, const user::v1::StripeCheckoutSession& session,
    std::string_view caller) {
  ZV_TRY(subscription, completed_subscription(billing, session.stripe_id()));
  if (auto earlier = earlier_redemption(subscription)) {
    ZV_TRY(given, given_before(call, *earlier, session, subscription.id, caller, nullptr));
    co_return store_serde::service_instance::to_user(given);
  }
  user::v1::ServiceInstance instance;
  instance.set_plan_id(session.plan_id());
  store::v1::FindPlanRequest query;
  query.set_id(session.plan_id());
  auto plan = co_await backend::ask<store_rpc::find_plan>(call.backends, query);
  if (plan && plan->has_plan()) instance.set_service_id(plan->plan().service_id());
  else if (!plan && plan.error().error_code() != grpc::StatusCode::NOT_FOUND) co_return fail(std::move(plan.error()));
  ZV_TRY(prepared, service_instances::prepare_subscribed(call, std::move(instance), subscription.id));
  ZV_TRY(marked, mark_redeemed(billing, subscription.id, session.id(), ""));
  auto written = co_await service_instances::write_prepared(call, prepared);
  if (!written) {
    log_unwritten(written.error(), subscription.id, session.id());
    co_return fail(std::move(written.error()));
  }
  if (*written) co_await record_instance(billing, subscription.id, (*written)->id());
  ZV_TRY(created, service_instances::finish_created(call, prepared, *written));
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
