#pragma once

// AfterAcceptInvite: the invited account joins the invitation's team and the
// invitation is used up.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/invite_ops.pb.h"

namespace zorvan::user_server::v1::after_accept_invite {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::after_accept_invite";

// Reads the invitation and the first account the store lists for its
// recipient address. No account, or an unconfirmed one: the answer suggests
// registration and nothing is written. Otherwise that account must be the
// caller (anyone else: PermissionDenied, nothing written); it is appended to
// the team's members unless it is one already, then the invitation is
// deleted. An invitation without a recipient names nobody and is refused.
// A failed deletion is logged ("Failed deleting invite") and answered with its
// status, the membership staying written.
Task<Result<user::v1::AfterAcceptInviteResponse>> handle(Call& call, const user::v1::AfterAcceptInviteRequest& request);

}  // namespace zorvan::user_server::v1::after_accept_invite
