#pragma once

// The SSH key RPCs: OpenSSH public key lines that accounts register under a
// name. A key belongs to its creator: the creator may read and delete it; the
// built-in administrator may read every key. Keys are never changed through
// the API. The fingerprint of a new key is computed from its key text.

#include <string_view>
#include <vector>

#include "backend/store_rpc/ssh_key.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/ssh_key.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/ssh_key_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::ssh_keys {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::ssh_keys";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The SSH key rules, in order: a non-empty name (blanks count as one); a
// non-empty public key that reads as an OpenSSH public key line ("Failed
// parsing public key (<reason>)"). Asks nobody.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::SshKey& key, std::string_view caller,
                                            const store::v1::SshKey* stored);

// Reads no caller.

// The family description (server/v1/kit/crud.hpp).
struct SshKeyFamily {
  using User = user::v1::SshKey;
  using Stored = store::v1::SshKey;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "an ssh key";
  static constexpr std::string_view noun = "ssh_key";
  static constexpr std::string_view id_key = "sshKey";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::SshKey>;
  static constexpr const auto& find = store_rpc::find_ssh_key;
  static constexpr const auto& find_many = store_rpc::find_ssh_keys;
  static constexpr const auto& create = store_rpc::create_ssh_key;
  static constexpr const auto& update = store_rpc::update_ssh_key;
  static constexpr const auto& remove = store_rpc::delete_ssh_key;
  static const auto& record(const auto& message) { return message.ssh_key(); }
  static auto* mutable_record(auto& message) { return message.mutable_ssh_key(); }
  static bool has_record(const auto& message) { return message.has_ssh_key(); }
  static auto* mutable_records(auto& message) { return message.mutable_ssh_keys(); }
  static constexpr auto to_store = &store_serde::ssh_key::to_store;
  static constexpr auto to_user = &store_serde::ssh_key::to_user;
  static constexpr auto filter_to_store = &store_serde::ssh_key::filter_to_store;
  static constexpr auto validate = &ssh_keys::validate;
};

}  // namespace zorvan::user_server::v1::ssh_keys
