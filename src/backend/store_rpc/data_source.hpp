/*
 * Names the store's data source calls, each a StoreRpc tying a request type and a response type to
 * its gRPC method path, for backend::ask to take as its template argument.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/data_source.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/data_source.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The server picks the method by this /package.Service/Method string, so it must match the store's
// method name exactly.
inline constexpr backend::StoreRpc<s::FindDataSourceRequest, s::FindDataSourceResponse> find_data_source{"/zorvan.store.v1.Store/FindDataSource"};
inline constexpr backend::StoreRpc<s::FindDataSourcesRequest, s::FindDataSourcesResponse> find_data_sources{"/zorvan.store.v1.Store/FindDataSources"};
inline constexpr backend::StoreRpc<s::CreateDataSourceRequest, s::CreateDataSourceResponse> create_data_source{"/zorvan.store.v1.Store/CreateDataSource"};
inline constexpr backend::StoreRpc<s::UpdateDataSourceRequest, s::UpdateDataSourceResponse> update_data_source{"/zorvan.store.v1.Store/UpdateDataSource"};
inline constexpr backend::StoreRpc<s::DeleteDataSourceRequest, s::DeleteDataSourceResponse> delete_data_source{"/zorvan.store.v1.Store/DeleteDataSource"};

}  // namespace zorvan::store_rpc
