#pragma once

// AfterStripeCheckout: after a Stripe checkout, the session record it names
// leads either to a change of the service instance the session names (the
// instance moves to the session's plan and its new subscription, the old one
// cancelled) or to the creation of a new instance of that plan, billed by the
// subscription the checkout started. Stripe must confirm the checkout as
// complete with a subscription; the caller must be able to read the session
// and, to change an instance, to write it.
//
// A checkout is redeemed once, for good: the redemption is marked in the
// metadata of the checkout's subscription at Stripe before the instance is
// written, and read back with the checkout. Named again, the checkout writes
// nothing: it answers the instance it gave when named through the same
// session record while that instance exists, still carries the subscription
// and is the caller's, and is FailedPrecondition otherwise (another session
// record naming it, the instance deleted, or a redemption that failed after
// its mark, which is logged for someone to set right).

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/stripe_ops.pb.h"

namespace zorvan::user_server::v1::after_stripe_checkout {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::after_stripe_checkout";

Task<Result<user::v1::AfterStripeCheckoutResponse>> handle(Call& call,
                                                           const user::v1::AfterStripeCheckoutRequest& request);

}  // namespace zorvan::user_server::v1::after_stripe_checkout
