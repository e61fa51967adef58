#pragma once

// Conversions of Stripe checkout sessions: the user API shows a flat record,
// the store keeps the Stripe-side data in a nested `stripe_info`.

#include "zorvan/store/v1/stripe.pb.h"
#include "zorvan/user/v1/stripe.pb.h"

namespace zorvan::user_server::v1::store_serde::stripe_checkout_session {

// `stripe_info` is always present (its customer, prices and product empty);
// the existing instance id and creation time keep their presence.
store::v1::StripeCheckoutSession to_store(const user::v1::StripeCheckoutSession& session);

// The five Stripe-side fields come from `stripe_info` (empty without it); its
// customer, prices and product are not shown.
user::v1::StripeCheckoutSession to_user(const store::v1::StripeCheckoutSession& session);

}  // namespace zorvan::user_server::v1::store_serde::stripe_checkout_session
