/*
 * Converts SSH keys between the user API and the store. copy_editable moves the fingerprint, name
 * and public key, and convert adds the audit fields for whole-record conversion. The import copy
 * applies copy_editable alone, and same compares its three fields; this file has no update merge.
 */
#include "server/v1/store_serde/ssh_key.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::ssh_key {

namespace {

template <class From, class To>
void copy_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, fingerprint);
  to.set_name(from.name());
  // same compares public_key as a plain string, so any byte difference, whitespace included,
  // counts as a change.
  to.set_public_key(from.public_key());
}

template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::SshKey to_store(const user::v1::SshKey& key) { return convert<store::v1::SshKey>(key); }

user::v1::SshKey to_user(const store::v1::SshKey& key) { return convert<user::v1::SshKey>(key); }

// Only the creator account id is carried into the store filter.
store::v1::SshKeyFilter filter_to_store(const user::v1::SshKeyFilter& filter) {
  store::v1::SshKeyFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  return out;
}

void assign(store::v1::SshKey& stored, const store::v1::SshKey& imported) { copy_editable(imported, stored); }

bool same(const user::v1::SshKey& imported, const store::v1::SshKey& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, fingerprint) && imported.name() == stored.name() &&
         imported.public_key() == stored.public_key();
}

}  // namespace zorvan::user_server::v1::store_serde::ssh_key
