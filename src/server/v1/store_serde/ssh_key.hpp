#pragma once

// Conversions of SSH key records between the user API and the store.

#include "zorvan/store/v1/ssh_key.pb.h"
#include "zorvan/user/v1/ssh_key.pb.h"
#include "zorvan/user/v1/ssh_key_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::ssh_key {

// Every field carried over unchanged, presence kept.
store::v1::SshKey to_store(const user::v1::SshKey& key);
user::v1::SshKey to_user(const store::v1::SshKey& key);

// The list filter: the creator, present or absent.
store::v1::SshKeyFilter filter_to_store(const user::v1::SshKeyFilter& filter);

// Import copy: `fingerprint` (present or absent as imported), `name`, then
// `public_key`; every other stored field stays.
void assign(store::v1::SshKey& stored, const store::v1::SshKey& imported);

// Import change test: `fingerprint` (presence counts), `name` and
// `public_key` agree; id and audit fields are not compared.
bool same(const user::v1::SshKey& imported, const store::v1::SshKey& stored);

}  // namespace zorvan::user_server::v1::store_serde::ssh_key
