#pragma once

// The API key RPCs. An API key is a text that belongs to the account that
// created it; the authentication stage accepts it as a bearer token for that
// account. The creator may read and delete its keys; the built-in
// administrator may read every key. Keys are never changed through the API.

#include <string>
#include <string_view>
#include <vector>

#include "backend/store_rpc/api_key.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/api_key.hpp"
#include "zorvan/user/v1/api_key_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::api_keys {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::api_keys";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// A fresh key text: 20 characters of lower-case base32hex (0-9, a-v) from
// the system's cryptographically secure random source.
Result<std::string> generate_key();

// Create: a key the request leaves empty is generated before validation.
Result<void> prepare(user::v1::ApiKey& key);

struct ApiKeyFamily;

// Before a key is created: the owner the request names (the stored form has
// none) must be the caller's own account or a team it owns or belongs to.
Task<Result<void>> check_write(Call& call, const crud::Writing<ApiKeyFamily>& writing);

// API keys have no rules: the list is always empty.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::ApiKey& key, std::string_view caller,
                                            const store::v1::ApiKey* stored);

// A key without text gets a generated one; a given text is kept as sent. The
// owner, when named, must be the caller or a team the caller owns or belongs
// to; the stored key belongs to its creator, the caller.
// The filter's creator reaches the store as given ("me" included).
// Reads neither the caller nor the request.

// The family description (server/v1/kit/crud.hpp).
struct ApiKeyFamily {
  using User = user::v1::ApiKey;
  using Stored = store::v1::ApiKey;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "an api key";
  static constexpr std::string_view noun = "api key";
  static constexpr std::string_view id_key = "apiKey";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::ApiKey>;
  static constexpr const auto& find = store_rpc::find_api_key;
  static constexpr const auto& find_many = store_rpc::find_api_keys;
  static constexpr const auto& create = store_rpc::create_api_key;
  static constexpr const auto& update = store_rpc::update_api_key;
  static constexpr const auto& remove = store_rpc::delete_api_key;
  static const auto& record(const auto& message) { return message.api_key(); }
  static auto* mutable_record(auto& message) { return message.mutable_api_key(); }
  static bool has_record(const auto& message) { return message.has_api_key(); }
  static auto* mutable_records(auto& message) { return message.mutable_api_keys(); }
  static constexpr auto to_store = &store_serde::api_key::to_store;
  static constexpr auto to_user = &store_serde::api_key::to_user;
  static constexpr auto filter_to_store = &store_serde::api_key::filter_to_store;
  static constexpr auto validate = &api_keys::validate;
  static constexpr auto prepare = &api_keys::prepare;
  static constexpr auto check_write = &api_keys::check_write;
};

}  // namespace zorvan::user_server::v1::api_keys
