/*
 * Declares the store's tag calls as StoreRpc constants, each binding the request and response
 * messages from tag.proto to a gRPC method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/tag.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/tag.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// inline constexpr makes one constant that every file including this header shares.
inline constexpr backend::StoreRpc<s::CreateTagRequest, s::CreateTagResponse> create_tag{"/zorvan.store.v1.Store/CreateTag"};
inline constexpr backend::StoreRpc<s::UpdateTagRequest, s::UpdateTagResponse> update_tag{"/zorvan.store.v1.Store/UpdateTag"};
inline constexpr backend::StoreRpc<s::DeleteTagRequest, s::DeleteTagResponse> delete_tag{"/zorvan.store.v1.Store/DeleteTag"};
inline constexpr backend::StoreRpc<s::FindTagRequest, s::FindTagResponse> find_tag{"/zorvan.store.v1.Store/FindTag"};
inline constexpr backend::StoreRpc<s::FindTagsRequest, s::FindTagsResponse> find_tags{"/zorvan.store.v1.Store/FindTags"};

}  // namespace zorvan::store_rpc
