/*
 * Converts chassis records between the user and store forms and supports update and import.
 * carry_editable names the 30 fields that both an update and an import replace. convert adds the
 * audit fields and the two ancestor lists for full conversions. same compares an imported user
 * record with a stored one, and filter_to_store copies the list filter field by field.
 */
#include "server/v1/store_serde/chassis.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::chassis {

namespace {


// The 30 fields an update and an import copy.
template <class From, class To>
void carry_editable(const From& from, To& to) {
  // Optional fields go through ZV_COPY_OPTIONAL, which keeps presence. Enums use the _ENUM form,
  // and lists use common::copy_list.
  ZV_COPY_OPTIONAL(from, to, asset_tag);
  ZV_COPY_OPTIONAL(from, to, chassis_type_id);
  common::copy_list(from.child_chassis_ids(), *to.mutable_child_chassis_ids());
  ZV_COPY_OPTIONAL(from, to, depth_mm);
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.device_ids(), *to.mutable_device_ids());
  ZV_COPY_OPTIONAL_ENUM(from, to, environmental_class);
  ZV_COPY_OPTIONAL(from, to, facility_id);
  ZV_COPY_OPTIONAL(from, to, height_mm);
  ZV_COPY_OPTIONAL(from, to, hot_pluggable);
  ZV_COPY_OPTIONAL(from, to, manufacturer);
  ZV_COPY_OPTIONAL(from, to, min_power_watts);
  ZV_COPY_OPTIONAL(from, to, model);
  // name is a plain field, so it is always copied, even when empty.
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, oem_json);
  // The owner is copied by common::copy_owner, and same compares it with common::same_owner.
  common::copy_owner(from, to);
  ZV_COPY_OPTIONAL(from, to, parent_chassis_id);
  ZV_COPY_OPTIONAL(from, to, part_number);
  ZV_COPY_OPTIONAL(from, to, replaceable);
  ZV_COPY_OPTIONAL(from, to, serial_number);
  ZV_COPY_OPTIONAL(from, to, sku);
  common::copy_list(from.tag_ids(), *to.mutable_tag_ids());
  ZV_COPY_OPTIONAL(from, to, tainted);
  ZV_COPY_OPTIONAL_ENUM(from, to, thermal_direction);
  ZV_COPY_OPTIONAL(from, to, thermal_managed_by_parent);
  ZV_COPY_OPTIONAL_ENUM(from, to, type);
  ZV_COPY_OPTIONAL(from, to, uuid);
  ZV_COPY_OPTIONAL(from, to, version);
  ZV_COPY_OPTIONAL(from, to, weight_kg);
  ZV_COPY_OPTIONAL(from, to, width_mm);
}

// Every field both forms have.
template <class From, class To>
To convert(const From& from) {
  // Both template types are named at the call site.
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  // The ancestor lists are copied only here. Update and import use carry_editable, so they leave
  // the stored ancestors as they are.
  common::copy_list(from.ancestor_chassis_ids(), *out.mutable_ancestor_chassis_ids());
  common::copy_list(from.ancestor_facility_ids(), *out.mutable_ancestor_facility_ids());
  return out;
}

}  // namespace

store::v1::Chassis to_store(const user::v1::Chassis& chassis) {
  return convert<user::v1::Chassis, store::v1::Chassis>(chassis);
}

user::v1::Chassis to_user(const store::v1::Chassis& chassis) {
  return convert<store::v1::Chassis, user::v1::Chassis>(chassis);
}

// Each filter field keeps its presence, so a field absent from the user filter stays absent in the
// store filter.
store::v1::ChassisFilter filter_to_store(const user::v1::ChassisFilter& filter) {
  store::v1::ChassisFilter out;
  ZV_COPY_OPTIONAL(filter, out, asset_tag);
  ZV_COPY_OPTIONAL(filter, out, chassis_type_id);
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, facility_id);
  ZV_COPY_OPTIONAL(filter, out, id);
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  ZV_COPY_OPTIONAL(filter, out, parent_chassis_id);
  ZV_COPY_OPTIONAL_ENUM(filter, out, type);
  // The id list is copied alongside the single id, and both reach the store filter.
  common::copy_list(filter.ids(), *out.mutable_ids());
  common::copy_list(filter.tag_ids(), *out.mutable_tag_ids());
  return out;
}

// Update and import differ only in the source type; both replace the same 30 fields.
void assign_from_user_pb(store::v1::Chassis& stored, const user::v1::Chassis& update) { carry_editable(update, stored); }

void assign(store::v1::Chassis& stored, const store::v1::Chassis& imported) { carry_editable(imported, stored); }

bool same(const user::v1::Chassis& imported, const store::v1::Chassis& stored) {
  const auto& a = imported;
  const auto& b = stored;
  // Fields are compared in the order carry_editable copies them, and presence counts, so an absent
  // optional and an empty one differ. Enum fields use the plain ZV_SAME_OPTIONAL.
  return ZV_SAME_OPTIONAL(a, b, asset_tag) && ZV_SAME_OPTIONAL(a, b, chassis_type_id) &&
         common::same_list(a.child_chassis_ids(), b.child_chassis_ids()) && ZV_SAME_OPTIONAL(a, b, depth_mm) &&
         ZV_SAME_OPTIONAL(a, b, description) && common::same_list(a.device_ids(), b.device_ids()) &&
         ZV_SAME_OPTIONAL(a, b, environmental_class) && ZV_SAME_OPTIONAL(a, b, facility_id) &&
         ZV_SAME_OPTIONAL(a, b, height_mm) && ZV_SAME_OPTIONAL(a, b, hot_pluggable) &&
         ZV_SAME_OPTIONAL(a, b, manufacturer) && ZV_SAME_OPTIONAL(a, b, min_power_watts) &&
         ZV_SAME_OPTIONAL(a, b, model) && a.name() == b.name() && ZV_SAME_OPTIONAL(a, b, oem_json) &&
         common::same_owner(a, b) && ZV_SAME_OPTIONAL(a, b, parent_chassis_id) &&
         ZV_SAME_OPTIONAL(a, b, part_number) && ZV_SAME_OPTIONAL(a, b, replaceable) &&
         ZV_SAME_OPTIONAL(a, b, serial_number) && ZV_SAME_OPTIONAL(a, b, sku) &&
         common::same_list(a.tag_ids(), b.tag_ids()) && ZV_SAME_OPTIONAL(a, b, tainted) &&
         ZV_SAME_OPTIONAL(a, b, thermal_direction) && ZV_SAME_OPTIONAL(a, b, thermal_managed_by_parent) &&
         ZV_SAME_OPTIONAL(a, b, type) && ZV_SAME_OPTIONAL(a, b, uuid) && ZV_SAME_OPTIONAL(a, b, version) &&
         ZV_SAME_OPTIONAL(a, b, weight_kg) && ZV_SAME_OPTIONAL(a, b, width_mm) &&
         common::same_list(a.ancestor_chassis_ids(), b.ancestor_chassis_ids()) &&
         common::same_list(a.ancestor_facility_ids(), b.ancestor_facility_ids());
}

}  // namespace zorvan::user_server::v1::store_serde::chassis
