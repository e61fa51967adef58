#pragma once

// Conversions of invitations between the user API and the store. The two
// records are twins: every field is carried over unchanged, presence kept.

#include "zorvan/store/v1/invite.pb.h"
#include "zorvan/user/v1/invite.pb.h"
#include "zorvan/user/v1/invite_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::invite {

// `type` travels as its number, named or not.
store::v1::Invite to_store(const user::v1::Invite& invite);
user::v1::Invite to_user(const store::v1::Invite& invite);

// The four filter fields with their presence.
store::v1::InviteFilter filter_to_store(const user::v1::InviteFilter& filter);

}  // namespace zorvan::user_server::v1::store_serde::invite
