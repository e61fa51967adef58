/*
 * Converts roles between the user API and the store. copy_editable moves name and display_name,
 * and convert adds the audit fields for whole-record conversion. The update merge and import copy
 * use copy_editable alone, and same compares the same two fields.
 */
#include "server/v1/store_serde/role.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::role {

namespace {

// The editable fields, the same in both directions and in both copies.
template <class From, class To>
void copy_editable(const From& from, To& to) {
  // Both are plain sets, so an empty source value replaces a stored one.
  to.set_name(from.name());
  to.set_display_name(from.display_name());
}

template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::Role to_store(const user::v1::Role& role) { return convert<store::v1::Role>(role); }

user::v1::Role to_user(const store::v1::Role& role) { return convert<user::v1::Role>(role); }

// The user filter is not read; the result is always a default store filter.
store::v1::RoleFilter filter_to_store(const user::v1::RoleFilter&) { return {}; }

void assign_from_user_pb(store::v1::Role& stored, const user::v1::Role& role) { copy_editable(role, stored); }

void assign(store::v1::Role& stored, const store::v1::Role& imported) { copy_editable(imported, stored); }

bool same(const user::v1::Role& imported, const store::v1::Role& stored) {
  return imported.name() == stored.name() && imported.display_name() == stored.display_name();
}

}  // namespace zorvan::user_server::v1::store_serde::role
