/*
 * Declares the store's service instance calls as StoreRpc constants, each coupling a request type
 * and a response type with the gRPC path of its store method.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/service_instance.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/service_instance.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindServiceInstanceRequest, s::FindServiceInstanceResponse> find_service_instance{"/zorvan.store.v1.Store/FindServiceInstance"};
// device_quota.cpp uses find_service_instances to look up an account's Systems Management
// instance, filtering by service id and owner account id.
inline constexpr backend::StoreRpc<s::FindServiceInstancesRequest, s::FindServiceInstancesResponse> find_service_instances{"/zorvan.store.v1.Store/FindServiceInstances"};
inline constexpr backend::StoreRpc<s::CreateServiceInstanceRequest, s::CreateServiceInstanceResponse> create_service_instance{"/zorvan.store.v1.Store/CreateServiceInstance"};
inline constexpr backend::StoreRpc<s::UpdateServiceInstanceRequest, s::UpdateServiceInstanceResponse> update_service_instance{"/zorvan.store.v1.Store/UpdateServiceInstance"};
inline constexpr backend::StoreRpc<s::DeleteServiceInstanceRequest, s::DeleteServiceInstanceResponse> delete_service_instance{"/zorvan.store.v1.Store/DeleteServiceInstance"};

}  // namespace zorvan::store_rpc
