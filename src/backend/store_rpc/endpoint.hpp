/*
 * Declares the store's two endpoint lookups as StoreRpc constants, each binding its request and
 * response types to the method path that backend::ask calls.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/endpoint.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/endpoint.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindEndpointRequest, s::FindEndpointResponse> find_endpoint{"/zorvan.store.v1.Store/FindEndpoint"};
inline constexpr backend::StoreRpc<s::FindEndpointsRequest, s::FindEndpointsResponse> find_endpoints{"/zorvan.store.v1.Store/FindEndpoints"};

}  // namespace zorvan::store_rpc
