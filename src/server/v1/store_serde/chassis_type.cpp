/*
 * Converts chassis type records between the user and store forms, which share field names, so one
 * set of templates serves both directions. convert builds a fresh record from the id and audit
 * fields plus the editable fields. The update merge and the import copy run only carry_editable
 * onto an existing stored record, leaving its id and audit fields as they are. same compares just
 * those editable fields, presence included.
 */
#include "server/v1/store_serde/chassis_type.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::chassis_type {

namespace {

template <class From, class To>
void carry_capabilities(const From& from, To& to) {
  // Absent capabilities clear the target's sub-record rather than leaving an old one behind.
  if (!from.has_capabilities()) {
    to.clear_capabilities();
    return;
  }
  // mutable_capabilities makes the sub-record present even when none of its fields are set, so
  // present but empty capabilities stay present on the target.
  auto& capabilities = *to.mutable_capabilities();
  ZV_COPY_OPTIONAL(from.capabilities(), capabilities, device_capacity);
  ZV_COPY_OPTIONAL(from.capabilities(), capabilities, has_node_ident_led);
}

template <class From, class To>
void carry_editable(const From& from, To& to) {
  carry_capabilities(from, to);
  ZV_COPY_OPTIONAL(from, to, image_file_info_id);
  ZV_COPY_OPTIONAL(from, to, manufacturer);
  ZV_COPY_OPTIONAL(from, to, model);
  ZV_COPY_OPTIONAL(from, to, part_number);
  ZV_COPY_OPTIONAL(from, to, type);
  ZV_COPY_OPTIONAL(from, to, url);
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

}  // namespace

store::v1::ChassisType to_store(const user::v1::ChassisType& chassis_type) {
  return convert<user::v1::ChassisType, store::v1::ChassisType>(chassis_type);
}

user::v1::ChassisType to_user(const store::v1::ChassisType& chassis_type) {
  return convert<store::v1::ChassisType, user::v1::ChassisType>(chassis_type);
}

store::v1::ChassisTypeFilter filter_to_store(const user::v1::ChassisTypeFilter& filter) {
  store::v1::ChassisTypeFilter out;
  ZV_COPY_OPTIONAL(filter, out, type);
  common::copy_list(filter.ids(), *out.mutable_ids());
  return out;
}

void assign_from_user_pb(store::v1::ChassisType& stored, const user::v1::ChassisType& update) {
  carry_editable(update, stored);
}

void assign(store::v1::ChassisType& stored, const store::v1::ChassisType& imported) {
  carry_editable(imported, stored);
}

bool same(const user::v1::ChassisType& imported, const store::v1::ChassisType& stored) {
  // Presence is compared first: one side absent and the other holding empty capabilities counts as
  // a change.
  if (imported.has_capabilities() != stored.has_capabilities()) return false;
  if (imported.has_capabilities() &&
      !(ZV_SAME_OPTIONAL(imported.capabilities(), stored.capabilities(), device_capacity) &&
        ZV_SAME_OPTIONAL(imported.capabilities(), stored.capabilities(), has_node_ident_led))) {
    return false;
  }
  // The chain stops at the first differing field; the id and the audit fields are never compared.
  return ZV_SAME_OPTIONAL(imported, stored, image_file_info_id) && ZV_SAME_OPTIONAL(imported, stored, manufacturer) &&
         ZV_SAME_OPTIONAL(imported, stored, model) && ZV_SAME_OPTIONAL(imported, stored, part_number) &&
         ZV_SAME_OPTIONAL(imported, stored, type) && ZV_SAME_OPTIONAL(imported, stored, url);
}

}  // namespace zorvan::user_server::v1::store_serde::chassis_type
