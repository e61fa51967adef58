/*
 * Converts linked accounts between the user API and the store with shared templates. copy_identity
 * copies the nested identity's claims, and copy_editable adds account_id, the identity (or its
 * removal) and the provider. convert puts the audit fields in front for whole-record conversion.
 * The update merge reuses copy_editable after clearing the stored identity, so the stored audit
 * fields stay.
 */
#include "server/v1/store_serde/linked_account.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::linked_account {

namespace {

// The five identity claims. email_verified is a plain set, so a false source value is written
// rather than skipped.
template <class From, class To>
void copy_identity(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, email);
  to.set_email_verified(from.email_verified());
  ZV_COPY_OPTIONAL(from, to, preferred_username);
  ZV_COPY_OPTIONAL(from, to, account_id);
  ZV_COPY_OPTIONAL(from, to, user_name);
}

// The fields an update replaces, the same in both directions.
template <class From, class To>
void copy_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, account_id);
  // An absent identity in the source clears the target's, rather than leaving the old one behind.
  if (from.has_identity())
    copy_identity(from.identity(), *to.mutable_identity());
  else
    to.clear_identity();
  to.set_identity_provider(from.identity_provider());
}

// To comes first, so callers name only the target and From is deduced from the argument.
template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::LinkedAccount to_store(const user::v1::LinkedAccount& linked) {
  return convert<store::v1::LinkedAccount>(linked);
}

user::v1::LinkedAccount to_user(const store::v1::LinkedAccount& linked) {
  return convert<user::v1::LinkedAccount>(linked);
}

// Three filter fields, each passed through the optional copy macro and otherwise unchanged.
store::v1::LinkedAccountFilter filter_to_store(const user::v1::LinkedAccountFilter& filter) {
  store::v1::LinkedAccountFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, identity_provider);
  ZV_COPY_OPTIONAL(filter, out, account_id);
  return out;
}

void assign_from_user_pb(store::v1::LinkedAccount& stored, const user::v1::LinkedAccount& linked) {
  // A fresh identity, so that no stored claim outlives the replacement.
  stored.clear_identity();
  copy_editable(linked, stored);
}

}  // namespace zorvan::user_server::v1::store_serde::linked_account
