#pragma once

// Conversions between the user API service and its store twin, the list
// filter, the update merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/service.pb.h"
#include "zorvan/user/v1/service.pb.h"
#include "zorvan/user/v1/service_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::service {

// Every field the two records share, with its presence; the store keeps no
// `compatible_image_ids`, so it is left behind on the way in and comes back
// empty. Nothing is defaulted or checked.
store::v1::Service to_store(const user::v1::Service& service);
user::v1::Service to_user(const store::v1::Service& service);

// The list filter: `tag` with its presence, `include_non_visible` as it is.
store::v1::ServiceFilter filter_to_store(const user::v1::ServiceFilter& filter);

// Update merge: the eleven editable fields (description, display_name,
// image_file_info_id, image_url, long_description, metadata, name, plan_ids,
// plan_updateable, tags, visible) replace the stored ones whole, an absent
// one clearing the stored value; id, creator, updater and times stay as stored.
void assign_from_user_pb(store::v1::Service& stored, const user::v1::Service& update);

// Import copy: the eleven editable fields of the imported record onto the stored one.
void assign(store::v1::Service& stored, const store::v1::Service& imported);

// Import change test: true when the two agree on the eleven editable fields,
// presence included (absent and empty differ); metadata compares as a set of
// pairs, plan_ids and tags in order.
bool same(const user::v1::Service& imported, const store::v1::Service& stored);

}  // namespace zorvan::user_server::v1::store_serde::service
