/*
 * Declares the store's role calls as StoreRpc constants, each pairing a generated request type and
 * response type with the store's gRPC method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/role.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/role.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The method path must match the store's method name exactly, because the server chooses what to
// run from it.
inline constexpr backend::StoreRpc<s::CreateRoleRequest, s::CreateRoleResponse> create_role{"/zorvan.store.v1.Store/CreateRole"};
inline constexpr backend::StoreRpc<s::UpdateRoleRequest, s::UpdateRoleResponse> update_role{"/zorvan.store.v1.Store/UpdateRole"};
inline constexpr backend::StoreRpc<s::FindRoleRequest, s::FindRoleResponse> find_role{"/zorvan.store.v1.Store/FindRole"};
inline constexpr backend::StoreRpc<s::FindRolesRequest, s::FindRolesResponse> find_roles{"/zorvan.store.v1.Store/FindRoles"};
inline constexpr backend::StoreRpc<s::DeleteRoleRequest, s::DeleteRoleResponse> delete_role{"/zorvan.store.v1.Store/DeleteRole"};

}  // namespace zorvan::store_rpc
