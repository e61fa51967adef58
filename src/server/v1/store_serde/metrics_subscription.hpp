#pragma once

// Conversions of metrics subscription records between the user API and the
// store, and the bulk import's change test and copy. The store record has no
// owner: a subscription belongs to its creator.

#include "zorvan/store/v1/metrics_subscription.pb.h"
#include "zorvan/user/v1/metrics_subscription.pb.h"
#include "zorvan/user/v1/metrics_subscription_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::metrics_subscription {

// Every field both records have, with its presence (name and description
// included); the user record's owner is dropped.
store::v1::MetricsSubscription to_store(const user::v1::MetricsSubscription& subscription);
// Every field, with its presence; the owner is always the account member
// holding the creator (empty when the creator is).
user::v1::MetricsSubscription to_user(const store::v1::MetricsSubscription& subscription);

// The list filter has no fields.
store::v1::MetricsSubscriptionFilter filter_to_store(const user::v1::MetricsSubscriptionFilter& filter);

// Import copy: interval, expression, name and description of the imported
// record; id and audit fields stay.
void assign(store::v1::MetricsSubscription& stored, const store::v1::MetricsSubscription& imported);

// Import change test: interval, expression, name and description (presence
// counts) agree.
bool same(const user::v1::MetricsSubscription& imported, const store::v1::MetricsSubscription& stored);

}  // namespace zorvan::user_server::v1::store_serde::metrics_subscription
