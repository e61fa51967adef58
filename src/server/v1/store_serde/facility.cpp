#include "server/v1/store_serde/facility.hpp"

namespace zorvan::user_server::v1::store_serde::facility {

namespace {

// An optional field of `from` onto `to`, present or absent as in `from`.
#define ZORVAN_CARRY(field)              \
  if (from.has_##field())                \
    to.set_##field(from.field());        \
  else                                   \
    to.clear_##field()

// The location twins have the same fields in both packages, so one routine
// serves user to store, store to user and store to store.
template <class From, class To>
void carry_part_location(const From& from, To& to) {
  ZORVAN_CARRY(location_ordinal_value);
  ZORVAN_CARRY(location_type);
  ZORVAN_CARRY(orientation);
  ZORVAN_CARRY(reference);
  ZORVAN_CARRY(service_label);
}

template <class From, class To>
void carry_placement(const From& from, To& to) {
  ZORVAN_CARRY(additional_info);
  ZORVAN_CARRY(rack);
  ZORVAN_CARRY(rack_offset);
  ZORVAN_CARRY(rack_offset_units);
  ZORVAN_CARRY(row);
}

template <class From, class To>
void carry_postal_address(const From& from, To& to) {
  ZORVAN_CARRY(additional_code);
  ZORVAN_CARRY(additional_info);
  ZORVAN_CARRY(building);
  ZORVAN_CARRY(city);
  ZORVAN_CARRY(community);
  ZORVAN_CARRY(country);
  ZORVAN_CARRY(district);
  ZORVAN_CARRY(division);
  ZORVAN_CARRY(floor);
  ZORVAN_CARRY(house_number);
  ZORVAN_CARRY(house_number_suffix);
  ZORVAN_CARRY(landmark);
  ZORVAN_CARRY(leading_street_direction);
  ZORVAN_CARRY(name);
  ZORVAN_CARRY(neighborhood);
  ZORVAN_CARRY(place_type);
  ZORVAN_CARRY(po_box);
  ZORVAN_CARRY(postal_code);
  ZORVAN_CARRY(road);
  ZORVAN_CARRY(road_branch);
  ZORVAN_CARRY(road_post_modifier);
  ZORVAN_CARRY(road_pre_modifier);
  ZORVAN_CARRY(road_section);
  ZORVAN_CARRY(road_sub_branch);
  ZORVAN_CARRY(room);
  ZORVAN_CARRY(seat);
  ZORVAN_CARRY(street);
  ZORVAN_CARRY(street_suffix);
  ZORVAN_CARRY(territory);
  ZORVAN_CARRY(trailing_street_suffix);
  ZORVAN_CARRY(unit);
}

template <class From, class To>
void carry_location(const From& from, To& to) {
  to.set_name(from.name());
  ZORVAN_CARRY(altitude_meters);
  ZORVAN_CARRY(description);
  to.mutable_facility_ids()->Assign(from.facility_ids().begin(), from.facility_ids().end());
  ZORVAN_CARRY(latitude);
  ZORVAN_CARRY(longitude);
  ZORVAN_CARRY(oem_json);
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

// The owner oneof: same member, same text; unset stays unset.
template <class From, class To>
void carry_owner(const From& from, To& to) {
  if (from.has_owner_team_id())
    to.set_owner_team_id(from.owner_team_id());
  else if (from.has_owner_account_id())
    to.set_owner_account_id(from.owner_account_id());
  else
    to.clear_owner();
}

// Every field of a facility but the location, which changes type.
template <class From, class To>
void carry_facility(const From& from, To& to) {
  to.set_id(from.id());
  to.mutable_chassis_ids()->Assign(from.chassis_ids().begin(), from.chassis_ids().end());
  to.mutable_child_facility_ids()->Assign(from.child_facility_ids().begin(), from.child_facility_ids().end());
  ZORVAN_CARRY(parent_facility_id);
  ZORVAN_CARRY(description);
  to.set_name(from.name());
  carry_owner(from, to);
  ZORVAN_CARRY(type);
  if (from.has_created_at())
    *to.mutable_created_at() = from.created_at();
  else
    to.clear_created_at();
  to.set_created_by_account_id(from.created_by_account_id());
  if (from.has_deleted_at())
    *to.mutable_deleted_at() = from.deleted_at();
  else
    to.clear_deleted_at();
  ZORVAN_CARRY(deleted_by_account_id);
  if (from.has_updated_at())
    *to.mutable_updated_at() = from.updated_at();
  else
    to.clear_updated_at();
  ZORVAN_CARRY(updated_by_account_id);
  ZORVAN_CARRY(oem_json);
}

// The editable fields, without the location.
template <class From>
void carry_editable(const From& from, store::v1::Facility& to) {
  to.mutable_chassis_ids()->Assign(from.chassis_ids().begin(), from.chassis_ids().end());
  to.mutable_child_facility_ids()->Assign(from.child_facility_ids().begin(), from.child_facility_ids().end());
  ZORVAN_CARRY(description);
  to.set_name(from.name());
  carry_owner(from, to);
  ZORVAN_CARRY(parent_facility_id);
  ZORVAN_CARRY(type);
  ZORVAN_CARRY(oem_json);
}

#undef ZORVAN_CARRY

template <class L>
bool same_list(const L& a, const L& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (a.Get(i) != b.Get(i)) return false;
  return true;
}

}  // namespace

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
  if (facility.has_location()) *out.mutable_location() = location_to_store(facility.location());
  return out;
}

user::v1::Facility to_user(const store::v1::Facility& facility) {
  user::v1::Facility out;
  carry_facility(facility, out);
  if (facility.has_location()) *out.mutable_location() = location_to_user(facility.location());
  return out;
}

store::v1::FacilityFilter filter_to_store(const user::v1::FacilityFilter& filter) {
  store::v1::FacilityFilter out;
  if (filter.has_created_by_account_id()) out.set_created_by_account_id(filter.created_by_account_id());
  if (filter.has_owner_team_id()) out.set_owner_team_id(filter.owner_team_id());
  if (filter.has_owner_account_id()) out.set_owner_account_id(filter.owner_account_id());
  return out;
}

void assign_from_user_pb(store::v1::Facility& stored, const user::v1::Facility& update) {
  carry_editable(update, stored);
  if (update.has_location())
    *stored.mutable_location() = location_to_store(update.location());
  else
    stored.clear_location();
}

bool same(const user::v1::Facility& imported, const store::v1::Facility& stored) {
  auto same_optional = [](bool has_a, const std::string& a, bool has_b, const std::string& b) {
    return has_a == has_b && (!has_a || a == b);
  };
  return same_list(imported.chassis_ids(), stored.chassis_ids()) &&
         same_list(imported.child_facility_ids(), stored.child_facility_ids()) &&
         same_optional(imported.has_description(), imported.description(), stored.has_description(),
                       stored.description()) &&
         imported.name() == stored.name() &&
         same_optional(imported.has_parent_facility_id(), imported.parent_facility_id(),
                       stored.has_parent_facility_id(), stored.parent_facility_id()) &&
         same_optional(imported.has_type(), imported.type(), stored.has_type(), stored.type()) &&
         same_optional(imported.has_oem_json(), imported.oem_json(), stored.has_oem_json(), stored.oem_json());
}

void assign(store::v1::Facility& stored, const store::v1::Facility& imported) {
  carry_editable(imported, stored);
  if (imported.has_location())
    carry_location(imported.location(), *stored.mutable_location());
  else
    stored.clear_location();
}

}  // namespace zorvan::user_server::v1::store_serde::facility
