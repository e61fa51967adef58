/*
 * Serves the metrics subscription RPCs. create, remove and the find RPCs forward to crud::Kit over
 * MetricsSubscriptionFamily. validate holds the single rule, a non-empty metric family regex, and
 * validate_rpc applies it directly without a caller.
 */
#include "server/v1/metrics_subscriptions.hpp"

#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::metrics_subscriptions {

namespace {

using Kit = crud::Kit<MetricsSubscriptionFamily>;
using user::v1::ErrorObject;

}  // namespace

// validate is synchronous because the rule reads no other record, so it needs neither the call,
// the caller nor the stored record.
std::vector<ErrorObject> validate(Call&, const user::v1::MetricsSubscription& subscription, std::string_view,
                                  const store::v1::MetricsSubscription*) {
  std::vector<ErrorObject> errors;
  if (subscription.metric_family_regex().empty())
    errors.push_back(validation_errors::error("A metric family selector regex is required"));
  return errors;
}

Task<Result<user::v1::CreateMetricsSubscriptionResponse>> create(
    Call& call, const user::v1::CreateMetricsSubscriptionRequest& request) {
  return Kit::create<user::v1::CreateMetricsSubscriptionResponse>(call, request);
}

Task<Result<user::v1::UpdateMetricsSubscriptionResponse>> update(
    Call& call, const user::v1::UpdateMetricsSubscriptionRequest& request) {
  log::trace(kTarget, "update()");
  // Authorization, the lookup of the stored record, validation against it and the write rule run
  // in this order, so the first step that fails decides the error.
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(stored, Kit::find_stored(call, record->id()));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller, &stored));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  co_return fail(grpc::StatusCode::UNIMPLEMENTED, "NIY");
}

Task<Result<user::v1::DeleteMetricsSubscriptionResponse>> remove(
    Call& call, const user::v1::DeleteMetricsSubscriptionRequest& request) {
  return Kit::remove<user::v1::DeleteMetricsSubscriptionResponse>(call, request);
}

Task<Result<user::v1::FindMetricsSubscriptionResponse>> find_one(
    Call& call, const user::v1::FindMetricsSubscriptionRequest& request) {
  return Kit::find_one<user::v1::FindMetricsSubscriptionResponse>(call, request);
}

Task<Result<user::v1::FindMetricsSubscriptionsResponse>> find_many(
    Call& call, const user::v1::FindMetricsSubscriptionsRequest& request) {
  return Kit::find_many<user::v1::FindMetricsSubscriptionsResponse>(call, request);
}

Task<Result<user::v1::ValidateMetricsSubscriptionResponse>> validate_rpc(
    Call& call, const user::v1::ValidateMetricsSubscriptionRequest& request) {
  ZV_TRY(record, Kit::required(request));
  // validate is called directly with no caller and no stored record, neither of which the rule
  // reads. answer_errors turns the list into the response.
  co_return Kit::answer_errors<user::v1::ValidateMetricsSubscriptionResponse>(validate(call, *record, {}, nullptr));
}

}  // namespace zorvan::user_server::v1::metrics_subscriptions
