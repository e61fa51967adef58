/*
 * Declares the store's hat type calls as StoreRpc constants, each tying the generated request and
 * response messages to one gRPC method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/hat_type.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/hat_type.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The method name in the path must match the store's service definition exactly, case included, or
// the call reaches no method.
inline constexpr backend::StoreRpc<s::CreateHatTypeRequest, s::CreateHatTypeResponse> create_hat_type{"/zorvan.store.v1.Store/CreateHatType"};
inline constexpr backend::StoreRpc<s::UpdateHatTypeRequest, s::UpdateHatTypeResponse> update_hat_type{"/zorvan.store.v1.Store/UpdateHatType"};
inline constexpr backend::StoreRpc<s::FindHatTypeRequest, s::FindHatTypeResponse> find_hat_type{"/zorvan.store.v1.Store/FindHatType"};
inline constexpr backend::StoreRpc<s::FindHatTypesRequest, s::FindHatTypesResponse> find_hat_types{"/zorvan.store.v1.Store/FindHatTypes"};
inline constexpr backend::StoreRpc<s::DeleteHatTypeRequest, s::DeleteHatTypeResponse> delete_hat_type{"/zorvan.store.v1.Store/DeleteHatType"};

}  // namespace zorvan::store_rpc
