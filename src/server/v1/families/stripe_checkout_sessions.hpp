#pragma once

// The Stripe checkout session RPCs: records of the checkout sessions opened
// for a service plan. The server creates and reads them, never changes them.
// A session belongs to its creator; the built-in administrator reads them all.

#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/stripe_ops.pb.h"

namespace zorvan::user_server::v1::stripe_checkout_sessions {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::stripe_checkout_sessions";

// The one rule: a service plan that the store holds. A lookup failing with
// anything but NotFound is logged and is the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::StripeCheckoutSession& session);

// The read rule, with its denial ("Unauthorized attempt to access a stripe
// checkout session", key `account` only).
Task<Result<void>> check_can_read(Call& call, const user::v1::StripeCheckoutSession& session, std::string_view caller);

// The stored session with that id in its user form; the store's status
// unchanged, Internal for a reply without a session.
Task<Result<user::v1::StripeCheckoutSession>> find_session(Call& call, std::string id);

Task<Result<user::v1::CreateStripeCheckoutSessionResponse>> create(
    Call& call, const user::v1::CreateStripeCheckoutSessionRequest& request);
Task<Result<user::v1::FindStripeCheckoutSessionResponse>> find_one(
    Call& call, const user::v1::FindStripeCheckoutSessionRequest& request);
Task<Result<user::v1::ValidateStripeCheckoutSessionResponse>> validate_rpc(
    Call& call, const user::v1::ValidateStripeCheckoutSessionRequest& request);

}  // namespace zorvan::user_server::v1::stripe_checkout_sessions
