/*
 * Names the store's active-account tracking and access-token lookup RPCs as StoreRpc constants for
 * backend::ask.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/activity.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/activity.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::TrackActiveAccountRequest, s::TrackActiveAccountResponse> track_active_account{"/zorvan.store.v1.Store/TrackActiveAccount"};
inline constexpr backend::StoreRpc<s::FindAccessTokenRequest, s::FindAccessTokenResponse> find_access_token{"/zorvan.store.v1.Store/FindAccessToken"};

}  // namespace zorvan::store_rpc
