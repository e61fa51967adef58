#pragma once

// Conversions of API key records between the user API and the store. The
// store record has no owner: a key belongs to its creator.

#include "zorvan/store/v1/api_key.pb.h"
#include "zorvan/user/v1/api_key.pb.h"
#include "zorvan/user/v1/api_key_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::api_key {

// Every field but the owner carried over unchanged, presence kept; the owner
// oneof is dropped.
store::v1::ApiKey to_store(const user::v1::ApiKey& key);
// Every field carried over; the owner is `owner_account_id`, a copy of the
// creator (also when that is empty).
user::v1::ApiKey to_user(const store::v1::ApiKey& key);

// The list filter: the creator, present or absent; never a key text.
store::v1::ApiKeyFilter filter_to_store(const user::v1::ApiKeyFilter& filter);

// Import copy: `description` (present or absent as imported), then
// `private_key`; every other stored field stays.
void assign(store::v1::ApiKey& stored, const store::v1::ApiKey& imported);

// Import change test: `description` (presence counts) and `private_key`
// agree; the owner, id and audit fields are not compared.
bool same(const user::v1::ApiKey& imported, const store::v1::ApiKey& stored);

}  // namespace zorvan::user_server::v1::store_serde::api_key
