/*
 * Serves the SSH key RPCs: create, delete, find one, find many and validate, plus the key family's
 * kind of the bulk import. Creation authorizes the caller, runs the local rules, stores the key
 * text as sent with a fingerprint computed from the parsed key, and sets the audit fields from the
 * caller before the store write. Both reads use the local check_can_read against the key's
 * creator; the list leaves out keys the caller may not read instead of failing. Deletion and
 * validation come from the shared kit, and no update RPC is registered.
 */
#include "server/v1/families/ssh_keys.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/transport/rpc_table.hpp"
#include "server/text/ssh_public_key.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::ssh_keys {

namespace {

using Kit = crud::Kit<SshKeyFamily>;

// A refused read names the caller alone, not the key.
Task<Result<void>> check_can_read(Call& call, const store::v1::SshKey& key, std::string_view caller) {
  // The owner compared is the key's creator, as acl_check::created_by reads it from the stored
  // record.
  const acl_check::Subject about{kTarget, SshKeyFamily::kind};
  auto ok = co_await acl_check::check_can_read(call.backends, acl_check::created_by(key), caller, about);
  co_return ok;
}

// The rules; the key read from the key text is left in `parsed` when it reads.
std::vector<user::v1::ErrorObject> rules(const user::v1::SshKey& key,
                                         std::optional<ssh_public_key::PublicKey>& parsed) {
  std::vector<user::v1::ErrorObject> errors;
  if (key.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // An empty public key gives one error and skips parsing, so it never also reports a parse
  // failure.
  if (key.public_key().empty()) {
    errors.push_back(validation_errors::error("A public key is required"));
  } else if (auto read = ssh_public_key::parse(key.public_key()); !read) {
    errors.push_back(validation_errors::error("Failed parsing public key (" + read.error() + ")"));
  } else {
    // Filled whenever the key text reads, even when the name rule failed.
    parsed = std::move(*read);
  }
  return errors;
}

}  // namespace

std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::SshKey& key, std::string_view,
                                            const store::v1::SshKey*) {
  // Unused after rules returns; it exists only because rules needs a place for the parsed key.
  std::optional<ssh_public_key::PublicKey> parsed;
  return rules(key, parsed);
}

// The key text is stored as sent; the fingerprint is the key's own, whatever
// the request held.
static Task<Result<user::v1::CreateSshKeyResponse>> create(Call& call, const user::v1::CreateSshKeyRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(key, Kit::required(request));
  std::optional<ssh_public_key::PublicKey> parsed;
  ZV_TRY(valid, validation_errors::reject(rules(*key, parsed), kTarget, SshKeyFamily::noun));
  store::v1::SshKey fresh = store_serde::ssh_key::to_store(*key);
  // Dereferencing is sound only because reject passed: with no errors the key text was non-empty
  // and read, so rules filled parsed.
  fresh.set_fingerprint(ssh_public_key::fingerprint(*parsed));
  records::audit_create(fresh, caller);
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  co_return Kit::answer<user::v1::CreateSshKeyResponse>(created);
}

static Task<Result<user::v1::FindSshKeyResponse>> find_one(Call& call, const user::v1::FindSshKeyRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(stored, Kit::find_stored(call, request.id()));
  // A denial ends the RPC with the check's status; the key is answered only after it.
  ZV_TRY(allowed, check_can_read(call, stored, caller));
  co_return Kit::answer<user::v1::FindSshKeyResponse>(stored);
}

static Task<Result<user::v1::FindSshKeysResponse>> find_many(Call& call, const user::v1::FindSshKeysRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(listed, Kit::list(call, request, caller));
  user::v1::FindSshKeysResponse response;
  for (const store::v1::SshKey& key : listed) {
    // Each listed key is checked one at a time; a denied key, or a failing check, is skipped, so
    // the list holds only readable keys and never fails on a check.
    auto allowed = co_await check_can_read(call, key, caller);
    if (allowed) *response.add_ssh_keys() = store_serde::ssh_key::to_user(key);
  }
  co_return response;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<SshKeyFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::ssh_keys";
  static constexpr std::string_view word = "ssh key";
  static const auto& records(const user::v1::ImportRequest& r) { return r.ssh_keys(); }
  static auto* ids(auto& lists) { return lists.mutable_ssh_key_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_ssh_key_errors(); }
  // The import validates rows through the same handler as ValidateSshKey.
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateSshKeyResponse, user::v1::ValidateSshKeyRequest>;
  static constexpr auto same = &store_serde::ssh_key::same;
  static constexpr auto assign = &store_serde::ssh_key::assign;
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  // The local create, not the kit's, so the fingerprint comes from the key text.
  rows.push_back(unary("CreateSshKey", &create));
  rows.push_back(unary("DeleteSshKey", &Kit::remove<u::DeleteSshKeyResponse, u::DeleteSshKeyRequest>));
  // Both reads are local so that they use this file's read check.
  rows.push_back(unary("FindSshKey", &find_one));
  rows.push_back(unary("FindSshKeys", &find_many));
  rows.push_back(unary("ValidateSshKey", &Kit::validate_rpc<u::ValidateSshKeyResponse, u::ValidateSshKeyRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::ssh_keys
