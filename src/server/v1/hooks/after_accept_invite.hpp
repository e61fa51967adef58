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

// Reads the invitation and the accounts the store lists for its recipient
// address. When the caller's own account is among them and has confirmed the
// address, it is the joining account. Otherwise the first account decides:
// none, or an unconfirmed one, and the answer suggests registration with
// nothing written; a confirmed one is not the caller (PermissionDenied,
// nothing written). The joining account is appended to the team's members
// unless it is one already, provided the invitation's creator may still
// write the team (else PermissionDenied, nothing written); then the
// invitation is deleted. An invitation without a recipient names nobody and
// is refused. A failed deletion is logged ("Failed deleting invite") and
// answered with its status, the membership staying written.
Task<Result<user::v1::AfterAcceptInviteResponse>> handle(Call& call, const user::v1::AfterAcceptInviteRequest& request);

}  // namespace zorvan::user_server::v1::after_accept_invite
