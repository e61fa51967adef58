/*
 * Converts API keys between the user and store forms. The owner in the user form is filled from
 * the creator. For import, the description and private key are compared and copied.
 */
#include "server/v1/store_serde/api_key.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::api_key {

namespace {

template <class From, class To>
void copy_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  to.set_private_key(from.private_key());
}

// To comes first so that callers name only the target type and From is deduced.
template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::ApiKey to_store(const user::v1::ApiKey& key) { return convert<store::v1::ApiKey>(key); }

user::v1::ApiKey to_user(const store::v1::ApiKey& key) {
  auto out = convert<user::v1::ApiKey>(key);
  // The owner is set after conversion because the store record has no owner field.
  out.set_owner_account_id(key.created_by_account_id());
  return out;
}

store::v1::ApiKeyFilter filter_to_store(const user::v1::ApiKeyFilter& filter) {
  store::v1::ApiKeyFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  return out;
}

void assign(store::v1::ApiKey& stored, const store::v1::ApiKey& imported) { copy_editable(imported, stored); }

bool same(const user::v1::ApiKey& imported, const store::v1::ApiKey& stored) {
  // Only the two editable fields are compared, the same two that assign copies.
  return ZV_SAME_OPTIONAL(imported, stored, description) && imported.private_key() == stored.private_key();
}

}  // namespace zorvan::user_server::v1::store_serde::api_key
