/*
 * Declares the store's service calls as StoreRpc constants, binding each request and response type
 * from service.proto to its method path on the store.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/service.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/service.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Each constant stands alone and is passed to backend::ask as its template argument.
inline constexpr backend::StoreRpc<s::FindServiceRequest, s::FindServiceResponse> find_service{"/zorvan.store.v1.Store/FindService"};
inline constexpr backend::StoreRpc<s::FindServicesRequest, s::FindServicesResponse> find_services{"/zorvan.store.v1.Store/FindServices"};
inline constexpr backend::StoreRpc<s::CreateServiceRequest, s::CreateServiceResponse> create_service{"/zorvan.store.v1.Store/CreateService"};
inline constexpr backend::StoreRpc<s::UpdateServiceRequest, s::UpdateServiceResponse> update_service{"/zorvan.store.v1.Store/UpdateService"};
inline constexpr backend::StoreRpc<s::DeleteServiceRequest, s::DeleteServiceResponse> delete_service{"/zorvan.store.v1.Store/DeleteService"};

}  // namespace zorvan::store_rpc
