/*
 * Makes the store's file group calls available as StoreRpc constants that pair request and
 * response types with the gRPC path, for callers of backend::ask.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/file_group.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/file_group.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Each variable is a compile-time constant, so it can be named as a template argument, as in
// backend::ask<store_rpc::find_devices> in device_quota.cpp.
inline constexpr backend::StoreRpc<s::FindFileGroupRequest, s::FindFileGroupResponse> find_file_group{"/zorvan.store.v1.Store/FindFileGroup"};
inline constexpr backend::StoreRpc<s::FindFileGroupsRequest, s::FindFileGroupsResponse> find_file_groups{"/zorvan.store.v1.Store/FindFileGroups"};
inline constexpr backend::StoreRpc<s::CreateFileGroupRequest, s::CreateFileGroupResponse> create_file_group{"/zorvan.store.v1.Store/CreateFileGroup"};
inline constexpr backend::StoreRpc<s::UpdateFileGroupRequest, s::UpdateFileGroupResponse> update_file_group{"/zorvan.store.v1.Store/UpdateFileGroup"};
inline constexpr backend::StoreRpc<s::DeleteFileGroupRequest, s::DeleteFileGroupResponse> delete_file_group{"/zorvan.store.v1.Store/DeleteFileGroup"};

}  // namespace zorvan::store_rpc
