/*
 * Names the store's API key RPCs as StoreRpc constants, one for each method path, with their
 * request and reply types.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/api_key.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/api_key.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindApiKeyRequest, s::FindApiKeyResponse> find_api_key{"/zorvan.store.v1.Store/FindApiKey"};
inline constexpr backend::StoreRpc<s::FindApiKeysRequest, s::FindApiKeysResponse> find_api_keys{"/zorvan.store.v1.Store/FindApiKeys"};
inline constexpr backend::StoreRpc<s::CreateApiKeyRequest, s::CreateApiKeyResponse> create_api_key{"/zorvan.store.v1.Store/CreateApiKey"};
inline constexpr backend::StoreRpc<s::UpdateApiKeyRequest, s::UpdateApiKeyResponse> update_api_key{"/zorvan.store.v1.Store/UpdateApiKey"};
// Like the other constants, it is inline constexpr, so every includer shares one object that ask
// can take as a template argument.
inline constexpr backend::StoreRpc<s::DeleteApiKeyRequest, s::DeleteApiKeyResponse> delete_api_key{"/zorvan.store.v1.Store/DeleteApiKey"};

}  // namespace zorvan::store_rpc
