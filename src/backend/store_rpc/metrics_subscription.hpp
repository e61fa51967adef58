/*
 * Declares the store's metrics subscription calls as StoreRpc constants, each naming the request
 * and response messages from metrics_subscription.proto and the gRPC path of the method.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/metrics_subscription.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/metrics_subscription.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Each constant is usable at compile time, so callers choose the call by naming it as a template
// argument, as in backend::ask<store_rpc::find_devices>; inline lets every including file share
// the one object.
inline constexpr backend::StoreRpc<s::FindMetricsSubscriptionRequest, s::FindMetricsSubscriptionResponse> find_metrics_subscription{"/zorvan.store.v1.Store/FindMetricsSubscription"};
inline constexpr backend::StoreRpc<s::FindMetricsSubscriptionsRequest, s::FindMetricsSubscriptionsResponse> find_metrics_subscriptions{"/zorvan.store.v1.Store/FindMetricsSubscriptions"};
inline constexpr backend::StoreRpc<s::CreateMetricsSubscriptionRequest, s::CreateMetricsSubscriptionResponse> create_metrics_subscription{"/zorvan.store.v1.Store/CreateMetricsSubscription"};
inline constexpr backend::StoreRpc<s::UpdateMetricsSubscriptionRequest, s::UpdateMetricsSubscriptionResponse> update_metrics_subscription{"/zorvan.store.v1.Store/UpdateMetricsSubscription"};
inline constexpr backend::StoreRpc<s::DeleteMetricsSubscriptionRequest, s::DeleteMetricsSubscriptionResponse> delete_metrics_subscription{"/zorvan.store.v1.Store/DeleteMetricsSubscription"};

}  // namespace zorvan::store_rpc
