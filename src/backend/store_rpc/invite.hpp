/*
 * Gives the store's invite calls as StoreRpc constants, each pairing a request and a response type
 * with its method path; this header declares no update call.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/invite.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/invite.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Each constant is handed to backend::ask as a template argument.
inline constexpr backend::StoreRpc<s::FindInviteRequest, s::FindInviteResponse> find_invite{"/zorvan.store.v1.Store/FindInvite"};
inline constexpr backend::StoreRpc<s::FindInvitesRequest, s::FindInvitesResponse> find_invites{"/zorvan.store.v1.Store/FindInvites"};
inline constexpr backend::StoreRpc<s::CreateInviteRequest, s::CreateInviteResponse> create_invite{"/zorvan.store.v1.Store/CreateInvite"};
inline constexpr backend::StoreRpc<s::DeleteInviteRequest, s::DeleteInviteResponse> delete_invite{"/zorvan.store.v1.Store/DeleteInvite"};

}  // namespace zorvan::store_rpc
