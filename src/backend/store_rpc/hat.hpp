/*
 * Declares the store's hat calls as StoreRpc constants, binding each request and response type to
 * its method path on the store service.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/hat.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/hat.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The order of these lines carries no meaning; each constant stands alone and can be moved freely.
inline constexpr backend::StoreRpc<s::CreateHatRequest, s::CreateHatResponse> create_hat{"/zorvan.store.v1.Store/CreateHat"};
inline constexpr backend::StoreRpc<s::UpdateHatRequest, s::UpdateHatResponse> update_hat{"/zorvan.store.v1.Store/UpdateHat"};
inline constexpr backend::StoreRpc<s::FindHatRequest, s::FindHatResponse> find_hat{"/zorvan.store.v1.Store/FindHat"};
inline constexpr backend::StoreRpc<s::FindHatsRequest, s::FindHatsResponse> find_hats{"/zorvan.store.v1.Store/FindHats"};
inline constexpr backend::StoreRpc<s::DeleteHatRequest, s::DeleteHatResponse> delete_hat{"/zorvan.store.v1.Store/DeleteHat"};

}  // namespace zorvan::store_rpc
