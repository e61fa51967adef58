/*
 * Registers the metrics subscription RPCs and the family's bulk import kind. Most rows are crud
 * kit templates instantiated with MetricsSubscriptionFamily, and validate is the field rule the
 * kit applies through that family. Update runs the kit's steps in order, each ZV_TRY returning the
 * first failure, before its final refusal. Import supplies the statics that bulk_import::kind
 * reads for this family: the request's record list, where ids and errors go, how a row is
 * validated, compared and assigned, and how it is logged.
 */
#include "server/v1/families/metrics_subscriptions.hpp"

#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::metrics_subscriptions {

namespace {

using Kit = crud::Kit<MetricsSubscriptionFamily>;
using user::v1::ErrorObject;

}  // namespace

// The caller and the stored record are ignored, so the result depends on the subscription alone:
// an empty regex gives one error, and any other value gives none.
std::vector<ErrorObject> validate(Call&, const user::v1::MetricsSubscription& subscription, std::string_view,
                                  const store::v1::MetricsSubscription*) {
  std::vector<ErrorObject> errors;
  if (subscription.metric_family_regex().empty())
    errors.push_back(validation_errors::error("A metric family selector regex is required"));
  return errors;
}

static Task<Result<user::v1::UpdateMetricsSubscriptionResponse>> update(
    Call& call, const user::v1::UpdateMetricsSubscriptionRequest& request) {
  log::trace(kTarget, "update()");
  ZV_TRY(caller, authorize::authorize(call));
  // The stored record is fetched before validation so check_valid can compare against it. A
  // missing record, a failed lookup, a rejected record or a denied write each answer before the
  // final refusal.
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(stored, Kit::find_stored(call, record->id()));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller, &stored));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  // Reached only when every check passed; nothing has been sent to the store.
  co_return fail(grpc::StatusCode::UNIMPLEMENTED, "NIY");
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<MetricsSubscriptionFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::metrics_subscriptions";
  static constexpr std::string_view word = "metrics subscription";
  static const auto& records(const user::v1::ImportRequest& r) { return r.metrics_subscriptions(); }
  static auto* ids(auto& lists) { return lists.mutable_metrics_subscription_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_metrics_subscription_errors(); }
  // Bulk import validates each row through the same handler the ValidateMetricsSubscription row
  // registers.
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateMetricsSubscriptionResponse, user::v1::ValidateMetricsSubscriptionRequest>;
  static constexpr auto same = &store_serde::metrics_subscription::same;
  static constexpr auto assign = &store_serde::metrics_subscription::assign;
  // The id and the regex joined by one space, for example "s1 cpu.*".
  static std::string logged(const User& record) { return record.id() + " " + record.metric_family_regex(); }
};

// Every row but Update is a kit template; Update is the local handler above.
void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateMetricsSubscription",
                       &Kit::create<u::CreateMetricsSubscriptionResponse, u::CreateMetricsSubscriptionRequest>));
  rows.push_back(unary("DeleteMetricsSubscription",
                       &Kit::remove<u::DeleteMetricsSubscriptionResponse, u::DeleteMetricsSubscriptionRequest>));
  rows.push_back(unary("FindMetricsSubscription",
                       &Kit::find_one<u::FindMetricsSubscriptionResponse, u::FindMetricsSubscriptionRequest>));
  rows.push_back(unary("FindMetricsSubscriptions",
                       &Kit::find_many<u::FindMetricsSubscriptionsResponse, u::FindMetricsSubscriptionsRequest>));
  rows.push_back(unary("UpdateMetricsSubscription", &update));
  rows.push_back(
      unary("ValidateMetricsSubscription",
            &Kit::validate_rpc<u::ValidateMetricsSubscriptionResponse, u::ValidateMetricsSubscriptionRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::metrics_subscriptions
