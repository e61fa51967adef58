/*
 * Declares the store's device type calls as StoreRpc constants; each couples the request and
 * response message types generated from device_type.proto with the method path on the store
 * service.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/device_type.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/device_type.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Each constant's two types and its path must describe the same store method, since the path alone
// chooses what the server runs.
inline constexpr backend::StoreRpc<s::FindDeviceTypeRequest, s::FindDeviceTypeResponse> find_device_type{"/zorvan.store.v1.Store/FindDeviceType"};
inline constexpr backend::StoreRpc<s::FindDeviceTypesRequest, s::FindDeviceTypesResponse> find_device_types{"/zorvan.store.v1.Store/FindDeviceTypes"};
inline constexpr backend::StoreRpc<s::CreateDeviceTypeRequest, s::CreateDeviceTypeResponse> create_device_type{"/zorvan.store.v1.Store/CreateDeviceType"};
inline constexpr backend::StoreRpc<s::UpdateDeviceTypeRequest, s::UpdateDeviceTypeResponse> update_device_type{"/zorvan.store.v1.Store/UpdateDeviceType"};
inline constexpr backend::StoreRpc<s::DeleteDeviceTypeRequest, s::DeleteDeviceTypeResponse> delete_device_type{"/zorvan.store.v1.Store/DeleteDeviceType"};

}  // namespace zorvan::store_rpc
