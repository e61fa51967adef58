#pragma once

// Conversions between the user API facility and its store twin, the update
// merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/user/v1/facility.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"
#include "zorvan/user/v1/redfish_location.pb.h"

namespace zorvan::user_server::v1::store_serde::facility {

// Locations: every field and sub-record is carried with its presence.
store::v1::RedfishLocation location_to_store(const user::v1::RedfishLocation& location);
user::v1::RedfishLocation location_to_user(const store::v1::RedfishLocation& location);

// Facilities: every field is carried with its presence, `oem_json` and the
// location included; nothing is defaulted or checked.
store::v1::Facility to_store(const user::v1::Facility& facility);
user::v1::Facility to_user(const store::v1::Facility& facility);

// The list filter; absent fields stay absent, values are not rewritten.
store::v1::FacilityFilter filter_to_store(const user::v1::FacilityFilter& filter);

// Update merge: the editable fields of `update` replace those of `stored`
// whole, with their presence (an absent field clears the stored one). The
// editable fields are the lists of chassis and children, description,
// location, name, owner, parent, type and oem_json; id, times and audit ids
// stay as stored.
void assign_from_user_pb(store::v1::Facility& stored, const user::v1::Facility& update);

// Import change test: true when the imported facility equals the stored one
// in chassis_ids, child_facility_ids, description, name, parent_facility_id,
// type and oem_json (location and owner are not compared).
bool same(const user::v1::Facility& imported, const store::v1::Facility& stored);

// Import copy: the editable fields of the converted imported record onto the
// stored record, as assign_from_user_pb does.
void assign(store::v1::Facility& stored, const store::v1::Facility& imported);

}  // namespace zorvan::user_server::v1::store_serde::facility
