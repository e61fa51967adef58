/*
 * Names the account RPCs of the store as StoreRpc constants, each tying a request type and a reply
 * type to its method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/account.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/account.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Passed by reference as ask's template argument, which takes the message types from the
// constant's type and the path from its value.
inline constexpr backend::StoreRpc<s::FindAccountRequest, s::FindAccountResponse> find_account{"/zorvan.store.v1.Store/FindAccount"};
inline constexpr backend::StoreRpc<s::FindAccountsRequest, s::FindAccountsResponse> find_accounts{"/zorvan.store.v1.Store/FindAccounts"};
inline constexpr backend::StoreRpc<s::CreateAccountRequest, s::CreateAccountResponse> create_account{"/zorvan.store.v1.Store/CreateAccount"};
inline constexpr backend::StoreRpc<s::UpdateAccountRequest, s::UpdateAccountResponse> update_account{"/zorvan.store.v1.Store/UpdateAccount"};

}  // namespace zorvan::store_rpc
