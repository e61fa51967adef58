/*
 * Holds the store's device calls in the same shape as the other store_rpc headers: one StoreRpc
 * constant per method, pairing the request and response types with the method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/device.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/device_relations.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// inline constexpr gives one object shared by every translation unit that includes this header,
// usable at compile time as a template argument.
inline constexpr backend::StoreRpc<s::FindDeviceRequest, s::FindDeviceResponse> find_device{"/zorvan.store.v1.Store/FindDevice"};
inline constexpr backend::StoreRpc<s::FindDevicesRequest, s::FindDevicesResponse> find_devices{"/zorvan.store.v1.Store/FindDevices"};
inline constexpr backend::StoreRpc<s::CreateDeviceRequest, s::CreateDeviceResponse> create_device{"/zorvan.store.v1.Store/CreateDevice"};
inline constexpr backend::StoreRpc<s::UpdateDeviceRequest, s::UpdateDeviceResponse> update_device{"/zorvan.store.v1.Store/UpdateDevice"};
inline constexpr backend::StoreRpc<s::DeleteDeviceRequest, s::DeleteDeviceResponse> delete_device{"/zorvan.store.v1.Store/DeleteDevice"};
inline constexpr backend::StoreRpc<s::LocateDeviceRequest, s::LocateDeviceResponse> locate_device{"/zorvan.store.v1.Store/LocateDevice"};

}  // namespace zorvan::store_rpc
