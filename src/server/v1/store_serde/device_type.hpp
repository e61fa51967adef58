#pragma once

// Conversions between the user API device type and its store twin, the list
// filter, the update merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/device_type.pb.h"
#include "zorvan/user/v1/device_type.pb.h"
#include "zorvan/user/v1/device_type_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::device_type {

// Every field with its presence; nothing is defaulted or checked.
store::v1::DeviceType to_store(const user::v1::DeviceType& device_type);
user::v1::DeviceType to_user(const store::v1::DeviceType& device_type);

// The list filter: `ids` in order (a filter without ids stays a filter).
store::v1::DeviceTypeFilter filter_to_store(const user::v1::DeviceTypeFilter& filter);

// Update merge: the four editable fields (image_file_info_id, manufacturer,
// model, part_number) replace the stored ones, an absent one clearing the
// stored value; id, creator, updater and times stay as stored.
void assign_from_user_pb(store::v1::DeviceType& stored, const user::v1::DeviceType& update);

// Import copy: the four editable fields of the imported record onto the stored one.
void assign(store::v1::DeviceType& stored, const store::v1::DeviceType& imported);

// Import change test: true when the two agree on the four editable fields,
// presence included (absent and empty differ).
bool same(const user::v1::DeviceType& imported, const store::v1::DeviceType& stored);

}  // namespace zorvan::user_server::v1::store_serde::device_type
