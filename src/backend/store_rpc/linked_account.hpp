/*
 * Declares the store's linked account calls as StoreRpc constants, giving the request type,
 * response type and gRPC method path of each, for use as the template argument of backend::ask.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/linked_account.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/linked_account.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The path is /package.Service/Method; renaming a method in the store's proto means updating both
// the generated type names and this string.
inline constexpr backend::StoreRpc<s::FindLinkedAccountRequest, s::FindLinkedAccountResponse> find_linked_account{"/zorvan.store.v1.Store/FindLinkedAccount"};
inline constexpr backend::StoreRpc<s::FindLinkedAccountsRequest, s::FindLinkedAccountsResponse> find_linked_accounts{"/zorvan.store.v1.Store/FindLinkedAccounts"};
inline constexpr backend::StoreRpc<s::CreateLinkedAccountRequest, s::CreateLinkedAccountResponse> create_linked_account{"/zorvan.store.v1.Store/CreateLinkedAccount"};
inline constexpr backend::StoreRpc<s::UpdateLinkedAccountRequest, s::UpdateLinkedAccountResponse> update_linked_account{"/zorvan.store.v1.Store/UpdateLinkedAccount"};
inline constexpr backend::StoreRpc<s::DeleteLinkedAccountRequest, s::DeleteLinkedAccountResponse> delete_linked_account{"/zorvan.store.v1.Store/DeleteLinkedAccount"};

}  // namespace zorvan::store_rpc
