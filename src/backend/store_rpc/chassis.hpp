/*
 * Names the store's chassis RPCs as StoreRpc constants for backend::ask. It includes both chassis
 * message headers, so the constants can use types from either.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/chassis.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/chassis_relations.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindChassisRequest, s::FindChassisResponse> find_chassis{"/zorvan.store.v1.Store/FindChassis"};
// The constant name and the path use find_chasses and FindChasses, and the path must match the
// server's method name exactly.
inline constexpr backend::StoreRpc<s::FindChassesRequest, s::FindChassesResponse> find_chasses{"/zorvan.store.v1.Store/FindChasses"};
inline constexpr backend::StoreRpc<s::CreateChassisRequest, s::CreateChassisResponse> create_chassis{"/zorvan.store.v1.Store/CreateChassis"};
inline constexpr backend::StoreRpc<s::UpdateChassisRequest, s::UpdateChassisResponse> update_chassis{"/zorvan.store.v1.Store/UpdateChassis"};
inline constexpr backend::StoreRpc<s::DeleteChassisRequest, s::DeleteChassisResponse> delete_chassis{"/zorvan.store.v1.Store/DeleteChassis"};

}  // namespace zorvan::store_rpc
