/*
 * Names the store's application RPCs as StoreRpc constants, pairing each method path with the
 * request and reply messages that ask sends and decodes.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/application.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/application.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// ask<find_application> takes FindApplicationRequest and resolves to
// Result<FindApplicationResponse>.
inline constexpr backend::StoreRpc<s::FindApplicationRequest, s::FindApplicationResponse> find_application{"/zorvan.store.v1.Store/FindApplication"};
inline constexpr backend::StoreRpc<s::FindApplicationsRequest, s::FindApplicationsResponse> find_applications{"/zorvan.store.v1.Store/FindApplications"};
inline constexpr backend::StoreRpc<s::CreateApplicationRequest, s::CreateApplicationResponse> create_application{"/zorvan.store.v1.Store/CreateApplication"};
inline constexpr backend::StoreRpc<s::UpdateApplicationRequest, s::UpdateApplicationResponse> update_application{"/zorvan.store.v1.Store/UpdateApplication"};
inline constexpr backend::StoreRpc<s::DeleteApplicationRequest, s::DeleteApplicationResponse> delete_application{"/zorvan.store.v1.Store/DeleteApplication"};

}  // namespace zorvan::store_rpc
