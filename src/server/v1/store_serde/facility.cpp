/*
 * Maps facilities and their Redfish locations between the user API and store protobufs, and merges
 * updates and imports into stored facilities. Small templates carry each location sub-record (part
 * location, placement, postal address) field by field, and carry_location assembles them.
 * carry_editable holds the facility's editable fields, and carry_facility adds the shared audit
 * copy for whole conversions. The location never goes through carry_editable because its type
 * differs between the two packages, so each public function handles it separately after the
 * editable fields.
 */
#include "server/v1/store_serde/facility.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::facility {

namespace {

// The location twins have the same fields in both packages, so one routine
// serves user to store, store to user and store to store.
template <class From, class To>
void carry_part_location(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, location_ordinal_value);
  ZV_COPY_OPTIONAL(from, to, location_type);
  ZV_COPY_OPTIONAL(from, to, orientation);
  ZV_COPY_OPTIONAL(from, to, reference);
  ZV_COPY_OPTIONAL(from, to, service_label);
}

// Placement and postal address follow the same pattern as the part location: a flat run of
// optional fields, so the templates fit any pair of twin types with these accessors.
template <class From, class To>
void carry_placement(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, additional_info);
  ZV_COPY_OPTIONAL(from, to, rack);
  ZV_COPY_OPTIONAL(from, to, rack_offset);
  ZV_COPY_OPTIONAL(from, to, rack_offset_units);
  ZV_COPY_OPTIONAL(from, to, row);
}

template <class From, class To>
void carry_postal_address(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, additional_code);
  ZV_COPY_OPTIONAL(from, to, additional_info);
  ZV_COPY_OPTIONAL(from, to, building);
  ZV_COPY_OPTIONAL(from, to, city);
  ZV_COPY_OPTIONAL(from, to, community);
  ZV_COPY_OPTIONAL(from, to, country);
  ZV_COPY_OPTIONAL(from, to, district);
  ZV_COPY_OPTIONAL(from, to, division);
  ZV_COPY_OPTIONAL(from, to, floor);
  ZV_COPY_OPTIONAL(from, to, house_number);
  ZV_COPY_OPTIONAL(from, to, house_number_suffix);
  ZV_COPY_OPTIONAL(from, to, landmark);
  ZV_COPY_OPTIONAL(from, to, leading_street_direction);
  ZV_COPY_OPTIONAL(from, to, name);
  ZV_COPY_OPTIONAL(from, to, neighborhood);
  ZV_COPY_OPTIONAL(from, to, place_type);
  ZV_COPY_OPTIONAL(from, to, po_box);
  ZV_COPY_OPTIONAL(from, to, postal_code);
  ZV_COPY_OPTIONAL(from, to, road);
  ZV_COPY_OPTIONAL(from, to, road_branch);
  ZV_COPY_OPTIONAL(from, to, road_post_modifier);
  ZV_COPY_OPTIONAL(from, to, road_pre_modifier);
  ZV_COPY_OPTIONAL(from, to, road_section);
  ZV_COPY_OPTIONAL(from, to, road_sub_branch);
  ZV_COPY_OPTIONAL(from, to, room);
  ZV_COPY_OPTIONAL(from, to, seat);
  ZV_COPY_OPTIONAL(from, to, street);
  ZV_COPY_OPTIONAL(from, to, street_suffix);
  ZV_COPY_OPTIONAL(from, to, territory);
  ZV_COPY_OPTIONAL(from, to, trailing_street_suffix);
  ZV_COPY_OPTIONAL(from, to, unit);
}

template <class From, class To>
void carry_location(const From& from, To& to) {
  // name is a plain field and is always written, so an empty source name overwrites the target's.
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, altitude_meters);
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.facility_ids(), *to.mutable_facility_ids());
  ZV_COPY_OPTIONAL(from, to, latitude);
  ZV_COPY_OPTIONAL(from, to, longitude);
  ZV_COPY_OPTIONAL(from, to, oem_json);
  // Each sub-record is either carried into the target's own sub-record or cleared; the clear
  // matters when the target already holds a location, as in assign, where skipping it would keep a
  // stale part location, placement or address.
  if (from.has_part_location())
    carry_part_location(from.part_location(), *to.mutable_part_location());
  else
    to.clear_part_location();
  if (from.has_placement())
    carry_placement(from.placement(), *to.mutable_placement());
  else
    to.clear_placement();
  if (from.has_postal_address())
    carry_postal_address(from.postal_address(), *to.mutable_postal_address());
  else
    to.clear_postal_address();
}

// The editable fields, without the location.
template <class From, class To>
void carry_editable(const From& from, To& to) {
  common::copy_list(from.chassis_ids(), *to.mutable_chassis_ids());
  common::copy_list(from.child_facility_ids(), *to.mutable_child_facility_ids());
  ZV_COPY_OPTIONAL(from, to, description);
  to.set_name(from.name());
  common::copy_owner(from, to);
  ZV_COPY_OPTIONAL(from, to, parent_facility_id);
  ZV_COPY_OPTIONAL(from, to, type);
  ZV_COPY_OPTIONAL(from, to, oem_json);
}

// Every field of a facility but the location, which changes type.
template <class From, class To>
void carry_facility(const From& from, To& to) {
  common::copy_audit(from, to);
  carry_editable(from, to);
}

}  // namespace

// Non-template entry points fix the type pair for callers; out starts empty, so nothing needs
// clearing.
store::v1::RedfishLocation location_to_store(const user::v1::RedfishLocation& location) {
  store::v1::RedfishLocation out;
  carry_location(location, out);
  return out;
}

user::v1::RedfishLocation location_to_user(const store::v1::RedfishLocation& location) {
  user::v1::RedfishLocation out;
  carry_location(location, out);
  return out;
}

store::v1::Facility to_store(const user::v1::Facility& facility) {
  store::v1::Facility out;
  carry_facility(facility, out);
  // A fresh out needs no clear when the source has no location; a present one is converted whole
  // and assigned.
  if (facility.has_location()) *out.mutable_location() = location_to_store(facility.location());
  return out;
}

user::v1::Facility to_user(const store::v1::Facility& facility) {
  user::v1::Facility out;
  carry_facility(facility, out);
  if (facility.has_location()) *out.mutable_location() = location_to_user(facility.location());
  return out;
}

// Only the creator, owner team and owner account criteria map across, each by the same name.
store::v1::FacilityFilter filter_to_store(const user::v1::FacilityFilter& filter) {
  store::v1::FacilityFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  return out;
}

void assign_from_user_pb(store::v1::Facility& stored, const user::v1::Facility& update) {
  carry_editable(update, stored);
  // Unlike assign, the location is rebuilt from scratch and assigned whole, replacing the stored
  // location rather than merging into it.
  if (update.has_location())
    *stored.mutable_location() = location_to_store(update.location());
  else
    stored.clear_location();
}

// The comparison runs over the lists and plain fields carry_editable writes; for example, two
// facilities equal in name, lists, description, parent, type and oem_json but with different
// postal addresses compare as the same.
bool same(const user::v1::Facility& imported, const store::v1::Facility& stored) {
  return common::same_list(imported.chassis_ids(), stored.chassis_ids()) &&
         common::same_list(imported.child_facility_ids(), stored.child_facility_ids()) &&
         ZV_SAME_OPTIONAL(imported, stored, description) && imported.name() == stored.name() &&
         ZV_SAME_OPTIONAL(imported, stored, parent_facility_id) && ZV_SAME_OPTIONAL(imported, stored, type) &&
         ZV_SAME_OPTIONAL(imported, stored, oem_json);
}

void assign(store::v1::Facility& stored, const store::v1::Facility& imported) {
  carry_editable(imported, stored);
  // Both records are store types, so carry_location merges the imported location into the stored
  // one in place instead of converting; sub-records absent from the import are cleared inside
  // carry_location.
  if (imported.has_location())
    carry_location(imported.location(), *stored.mutable_location());
  else
    stored.clear_location();
}

}  // namespace zorvan::user_server::v1::store_serde::facility
