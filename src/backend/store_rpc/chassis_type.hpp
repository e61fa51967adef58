/*
 * Names the store's chassis type RPCs as StoreRpc constants, each binding a method path to its
 * request and reply messages.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/chassis_type.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/chassis_type.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindChassisTypeRequest, s::FindChassisTypeResponse> find_chassis_type{"/zorvan.store.v1.Store/FindChassisType"};
inline constexpr backend::StoreRpc<s::FindChassisTypesRequest, s::FindChassisTypesResponse> find_chassis_types{"/zorvan.store.v1.Store/FindChassisTypes"};
inline constexpr backend::StoreRpc<s::CreateChassisTypeRequest, s::CreateChassisTypeResponse> create_chassis_type{"/zorvan.store.v1.Store/CreateChassisType"};
inline constexpr backend::StoreRpc<s::UpdateChassisTypeRequest, s::UpdateChassisTypeResponse> update_chassis_type{"/zorvan.store.v1.Store/UpdateChassisType"};
// A path that is wrong here still compiles; the call then fails with the status the backend
// returns for an unknown method.
inline constexpr backend::StoreRpc<s::DeleteChassisTypeRequest, s::DeleteChassisTypeResponse> delete_chassis_type{"/zorvan.store.v1.Store/DeleteChassisType"};

}  // namespace zorvan::store_rpc
