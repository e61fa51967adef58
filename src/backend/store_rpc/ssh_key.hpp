/*
 * Declares the store's SSH key calls as StoreRpc constants, one per method, each tying its request
 * and response types to the method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/ssh_key.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/ssh_key.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Type names and the path follow the store's proto, and changing one side without the other breaks
// the call.
inline constexpr backend::StoreRpc<s::FindSshKeyRequest, s::FindSshKeyResponse> find_ssh_key{"/zorvan.store.v1.Store/FindSshKey"};
inline constexpr backend::StoreRpc<s::FindSshKeysRequest, s::FindSshKeysResponse> find_ssh_keys{"/zorvan.store.v1.Store/FindSshKeys"};
inline constexpr backend::StoreRpc<s::CreateSshKeyRequest, s::CreateSshKeyResponse> create_ssh_key{"/zorvan.store.v1.Store/CreateSshKey"};
inline constexpr backend::StoreRpc<s::UpdateSshKeyRequest, s::UpdateSshKeyResponse> update_ssh_key{"/zorvan.store.v1.Store/UpdateSshKey"};
inline constexpr backend::StoreRpc<s::DeleteSshKeyRequest, s::DeleteSshKeyResponse> delete_ssh_key{"/zorvan.store.v1.Store/DeleteSshKey"};

}  // namespace zorvan::store_rpc
