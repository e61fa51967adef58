/*
 * Converts account records between the user and store forms and supports the bulk import.
 * copy_imported names the fields an import copies, and converted adds the id and timestamps for
 * full conversions. same compares exactly the fields copy_imported copies, one by one.
 */
#include "server/v1/store_serde/account.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::account {
namespace {

// The imported fields: what an import compares and copies.
template <class From, class To>
void copy_imported(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, email);
  // email_confirmed and username are plain fields, so they are always copied, also when false or
  // empty.
  to.set_email_confirmed(from.email_confirmed());
  ZV_COPY_OPTIONAL(from, to, first);
  ZV_COPY_OPTIONAL(from, to, last);
  common::copy_list(from.linked_account_ids(), *to.mutable_linked_account_ids());
  common::copy_list(from.role_ids(), *to.mutable_role_ids());
  common::copy_list(from.service_instance_ids(), *to.mutable_service_instance_ids());
  common::copy_list(from.team_ids(), *to.mutable_team_ids());
  to.set_username(from.username());
}

// The fields both records share.
template <class From, class To>
To converted(const From& from) {
  To to;
  // The id and timestamps are added after the imported fields. assign uses only copy_imported, so
  // it leaves them as stored.
  copy_imported(from, to);
  to.set_id(from.id());
  ZV_COPY_OPTIONAL_MESSAGE(from, to, created_at);
  ZV_COPY_OPTIONAL_MESSAGE(from, to, deleted_at);
  ZV_COPY_OPTIONAL_MESSAGE(from, to, updated_at);
  return to;
}

}  // namespace

store::v1::Account to_store(const user::v1::Account& account) {
  return converted<user::v1::Account, store::v1::Account>(account);
}

user::v1::Account to_user(const store::v1::Account& account) {
  return converted<store::v1::Account, user::v1::Account>(account);
}

store::v1::AccountFilter filter_to_store(const user::v1::AccountFilter& filter) {
  store::v1::AccountFilter out;
  // Only the email is carried over, and only when present; an absent email leaves the store filter
  // empty.
  if (filter.has_email()) out.set_email(filter.email());
  return out;
}

bool same(const user::v1::Account& imported, const store::v1::Account& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, email) && imported.email_confirmed() == stored.email_confirmed() &&
         ZV_SAME_OPTIONAL(imported, stored, first) && ZV_SAME_OPTIONAL(imported, stored, last) &&
         common::same_list(imported.linked_account_ids(), stored.linked_account_ids()) &&
         common::same_list(imported.role_ids(), stored.role_ids()) &&
         common::same_list(imported.service_instance_ids(), stored.service_instance_ids()) &&
         common::same_list(imported.team_ids(), stored.team_ids()) && imported.username() == stored.username();
}

// The source is already a store record, so no user-to-store conversion happens here.
void assign(store::v1::Account& stored, const store::v1::Account& source) { copy_imported(source, stored); }

}  // namespace zorvan::user_server::v1::store_serde::account
