/*
 * Converts metrics subscriptions between user API and store records. carry_content moves the four
 * content fields and carry_all prefixes the audit fields. The import copy and change test work on
 * carry_content's fields alone. Only the user direction adds an owner, filled from the creator
 * account id.
 */
#include "server/v1/store_serde/metrics_subscription.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::metrics_subscription {

namespace {

template <class From, class To>
void carry_content(const From& from, To& to) {
  // Interval, regex and name are plain sets, so a zero or empty source value overwrites the
  // target.
  to.set_capture_interval_millis(from.capture_interval_millis());
  to.set_metric_family_regex(from.metric_family_regex());
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, description);
}

template <class From, class To>
void carry_all(const From& from, To& to) {
  common::copy_audit(from, to);
  carry_content(from, to);
}

}  // namespace

store::v1::MetricsSubscription to_store(const user::v1::MetricsSubscription& subscription) {
  store::v1::MetricsSubscription out;
  carry_all(subscription, out);
  return out;
}

user::v1::MetricsSubscription to_user(const store::v1::MetricsSubscription& subscription) {
  user::v1::MetricsSubscription out;
  carry_all(subscription, out);
  // Set after carry_all, from the creator; nothing in this file reads the user record's own owner
  // on the way in.
  out.set_owner_account_id(subscription.created_by_account_id());
  return out;
}

// The user filter is ignored, so every list request yields a default store filter regardless of
// its input.
store::v1::MetricsSubscriptionFilter filter_to_store(const user::v1::MetricsSubscriptionFilter&) { return {}; }

void assign(store::v1::MetricsSubscription& stored, const store::v1::MetricsSubscription& imported) {
  carry_content(imported, stored);
}

// Compares the same four fields that assign copies, so true means assign would leave those fields
// as they are.
bool same(const user::v1::MetricsSubscription& imported, const store::v1::MetricsSubscription& stored) {
  return imported.capture_interval_millis() == stored.capture_interval_millis() &&
         imported.metric_family_regex() == stored.metric_family_regex() && imported.name() == stored.name() &&
         ZV_SAME_OPTIONAL(imported, stored, description);
}

}  // namespace zorvan::user_server::v1::store_serde::metrics_subscription
