#pragma once

// Conversions of tag records between the user API and the store. The two
// forms have the same ten fields; every conversion keeps each field's
// presence. Families whose records carry tags answer them with to_user.

#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/tag.pb.h"
#include "zorvan/user/v1/tag_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::tag {

// The ten fields, each with its presence.
store::v1::Tag to_store(const user::v1::Tag& tag);
user::v1::Tag to_user(const store::v1::Tag& tag);

// The list filter: the same ids, order, duplicates and empty ids kept.
store::v1::TagFilter filter_to_store(const user::v1::TagFilter& filter);

// Update merge: `name`, `description` and `html_color` of `tag` replace the
// stored ones, an absent optional text making the stored one absent; every
// other stored field stays.
void assign_from_user_pb(store::v1::Tag& stored, const user::v1::Tag& tag);

// Import copy: the same three fields from the imported tag in its store form.
void assign(store::v1::Tag& stored, const store::v1::Tag& imported);

// Whether the imported tag has the stored `name`, `description` and
// `html_color` (absent and empty differ); ids and audit fields are not compared.
bool same(const user::v1::Tag& imported, const store::v1::Tag& stored);

}  // namespace zorvan::user_server::v1::store_serde::tag
