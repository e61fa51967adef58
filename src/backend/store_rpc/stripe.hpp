/*
 * Declares the store's two Stripe checkout session calls, create and find, as StoreRpc constants
 * that pair request and response types with the store's method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/stripe.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/stripe.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::CreateStripeCheckoutSessionRequest, s::CreateStripeCheckoutSessionResponse> create_stripe_checkout_session{"/zorvan.store.v1.Store/CreateStripeCheckoutSession"};
inline constexpr backend::StoreRpc<s::FindStripeCheckoutSessionRequest, s::FindStripeCheckoutSessionResponse> find_stripe_checkout_session{"/zorvan.store.v1.Store/FindStripeCheckoutSession"};

}  // namespace zorvan::store_rpc
