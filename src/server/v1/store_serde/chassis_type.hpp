#pragma once

// Conversions between the user API chassis type and its store twin, the list
// filter, the update merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/chassis_type.pb.h"
#include "zorvan/user/v1/chassis_type.pb.h"
#include "zorvan/user/v1/chassis_type_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::chassis_type {

// Every field with its presence, the capabilities field by field; nothing is
// defaulted or checked.
store::v1::ChassisType to_store(const user::v1::ChassisType& chassis_type);
user::v1::ChassisType to_user(const store::v1::ChassisType& chassis_type);

// The list filter: `type` with its presence, `ids` in order.
store::v1::ChassisTypeFilter filter_to_store(const user::v1::ChassisTypeFilter& filter);

// Update merge: the seven editable fields (capabilities, image_file_info_id,
// manufacturer, model, part_number, type, url) replace the stored ones whole,
// an absent one clearing the stored value; id, creator, updater and times
// stay as stored.
void assign_from_user_pb(store::v1::ChassisType& stored, const user::v1::ChassisType& update);

// Import copy: the seven editable fields of the imported record onto the stored one.
void assign(store::v1::ChassisType& stored, const store::v1::ChassisType& imported);

// Import change test: true when the two agree on the seven editable fields,
// presence included (absent and empty differ, absent capabilities and empty
// capabilities differ).
bool same(const user::v1::ChassisType& imported, const store::v1::ChassisType& stored);

}  // namespace zorvan::user_server::v1::store_serde::chassis_type
