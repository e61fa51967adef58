#pragma once

// Conversions of role records between the user API and the store.

#include "zorvan/store/v1/role.pb.h"
#include "zorvan/user/v1/role.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::role {

// Every field carried over unchanged, presence kept.
store::v1::Role to_store(const user::v1::Role& role);
user::v1::Role to_user(const store::v1::Role& role);

// The list filter: roles have no filter fields, so it is empty.
store::v1::RoleFilter filter_to_store(const user::v1::RoleFilter& filter);

// Update merge: `name` and `display_name` of `role` replace the stored ones
// (empty values too); every other stored field stays.
void assign_from_user_pb(store::v1::Role& stored, const user::v1::Role& role);

// Import copy: `name` and `display_name` from the imported role converted to
// a store record.
void assign(store::v1::Role& stored, const store::v1::Role& imported);

// Whether the imported role has the stored `name` and `display_name`.
bool same(const user::v1::Role& imported, const store::v1::Role& stored);

}  // namespace zorvan::user_server::v1::store_serde::role
