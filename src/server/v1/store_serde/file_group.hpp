#pragma once

// Conversions of file group records between the user API and the store.

#include "zorvan/store/v1/file_group.pb.h"
#include "zorvan/user/v1/file_group.pb.h"
#include "zorvan/user/v1/file_group_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::file_group {

// Every field carried over unchanged, presence and list order kept.
store::v1::FileGroup to_store(const user::v1::FileGroup& record);
user::v1::FileGroup to_user(const store::v1::FileGroup& record);

// The list filter has no criteria: a present filter becomes an empty one.
store::v1::FileGroupFilter filter_to_store(const user::v1::FileGroupFilter& filter);

// Update merge: `description`, `file_info_ids` and `name` of `record` replace
// the stored ones (an absent description removes the stored one); every
// other stored field stays.
void assign_from_user_pb(store::v1::FileGroup& stored, const user::v1::FileGroup& record);

// Import copy: the same three fields from the imported file group.
void assign(store::v1::FileGroup& stored, const store::v1::FileGroup& imported);

// Whether the imported file group has the stored `description` (absent and
// empty differ), `file_info_ids` (in order) and `name`.
bool same(const user::v1::FileGroup& imported, const store::v1::FileGroup& stored);

}  // namespace zorvan::user_server::v1::store_serde::file_group
