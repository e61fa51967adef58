#pragma once

// The metrics subscription RPCs: records that select metric families by a
// regular expression, with a capture interval. The store keeps no owner for
// them: a subscription belongs to its creator, who alone writes it; the
// creator and the built-in administrator read it. Update checks its request
// and the caller's rights, then answers that it is not implemented: changed
// subscriptions reach the store only through bulk import.

#include <string_view>
#include <vector>

#include "backend/store_rpc/metrics_subscription.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/metrics_subscription.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/metrics_subscription_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::metrics_subscriptions {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::metrics_subscriptions";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The one rule: a non-empty `metric_family_regex` ("A metric family selector
// regex is required"); the expression is not compiled.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::MetricsSubscription& subscription,
                                            std::string_view caller, const store::v1::MetricsSubscription* stored);

// Lookup, validation, write rule, then Unimplemented "NIY"; the store is never written.
// Reads no caller: bulk import calls it with requests that carry none.

// The family description (server/v1/kit/crud.hpp). The user messages name their
// record field `MetricsSubscription(s)`, the store's `metrics_subscription(s)`.
struct MetricsSubscriptionFamily {
  using User = user::v1::MetricsSubscription;
  using Stored = store::v1::MetricsSubscription;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a metrics subscription";
  static constexpr std::string_view noun = "metrics subscription";
  static constexpr std::string_view id_key = "lambdaTriggerType";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::MetricsSubscription>;
  static constexpr const auto& find = store_rpc::find_metrics_subscription;
  static constexpr const auto& find_many = store_rpc::find_metrics_subscriptions;
  static constexpr const auto& create = store_rpc::create_metrics_subscription;
  static constexpr const auto& update = store_rpc::update_metrics_subscription;
  static constexpr const auto& remove = store_rpc::delete_metrics_subscription;
  static const auto& record(const auto& m) {
    if constexpr (requires { m.metrics_subscription(); }) return m.metrics_subscription();
    else return m.metricssubscription();
  }
  static auto* mutable_record(auto& m) {
    if constexpr (requires { m.mutable_metrics_subscription(); }) return m.mutable_metrics_subscription();
    else return m.mutable_metricssubscription();
  }
  static bool has_record(const auto& m) {
    if constexpr (requires { m.has_metrics_subscription(); }) return m.has_metrics_subscription();
    else return m.has_metricssubscription();
  }
  static auto* mutable_records(auto& m) {
    if constexpr (requires { m.mutable_metrics_subscriptions(); }) return m.mutable_metrics_subscriptions();
    else return m.mutable_metricssubscriptions();
  }
  static constexpr auto to_store = &store_serde::metrics_subscription::to_store;
  static constexpr auto to_user = &store_serde::metrics_subscription::to_user;
  static constexpr auto filter_to_store = &store_serde::metrics_subscription::filter_to_store;
  static constexpr auto validate = &metrics_subscriptions::validate;
};

}  // namespace zorvan::user_server::v1::metrics_subscriptions
