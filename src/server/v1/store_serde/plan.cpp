/*
 * Converts plans between the user API and the store. carry_editable moves the eight editable
 * fields, and convert adds the audit fields for whole-record conversion. The update merge and
 * import copy call carry_editable only, leaving id and audit fields as stored, and same checks
 * those eight fields. to_public_user builds on to_user and strips the private metadata afterwards.
 */
#include "server/v1/store_serde/plan.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::plan {

namespace {

template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  // display_name, free, name, service_id and visible are plain sets, so default source values such
  // as false or empty overwrite the target.
  to.set_display_name(from.display_name());
  to.set_free(from.free());
  ZV_COPY_OPTIONAL(from, to, metadata_json);
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, private_metadata_json);
  to.set_service_id(from.service_id());
  to.set_visible(from.visible());
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

}  // namespace

store::v1::Plan to_store(const user::v1::Plan& plan) { return convert<user::v1::Plan, store::v1::Plan>(plan); }

user::v1::Plan to_user(const store::v1::Plan& plan) { return convert<store::v1::Plan, user::v1::Plan>(plan); }

user::v1::Plan to_public_user(const store::v1::Plan& plan) {
  // Reuses the full conversion and removes the private text last, so any field added to to_user
  // also reaches public readers unless it is cleared here too.
  user::v1::Plan out = to_user(plan);
  out.clear_private_metadata_json();
  return out;
}

// The filter's visible goes through the optional macro, while the record's visible in
// carry_editable is a plain set.
store::v1::PlanFilter filter_to_store(const user::v1::PlanFilter& filter) {
  store::v1::PlanFilter out;
  ZV_COPY_OPTIONAL(filter, out, service_id);
  ZV_COPY_OPTIONAL(filter, out, visible);
  return out;
}

void assign_from_user_pb(store::v1::Plan& stored, const user::v1::Plan& update) { carry_editable(update, stored); }

void assign(store::v1::Plan& stored, const store::v1::Plan& imported) { carry_editable(imported, stored); }

// Fields are checked in carry_editable's order; the metadata texts use the optional comparison,
// which compares them as stored strings.
bool same(const user::v1::Plan& imported, const store::v1::Plan& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, description) && imported.display_name() == stored.display_name() &&
         imported.free() == stored.free() && ZV_SAME_OPTIONAL(imported, stored, metadata_json) &&
         imported.name() == stored.name() && ZV_SAME_OPTIONAL(imported, stored, private_metadata_json) &&
         imported.service_id() == stored.service_id() && imported.visible() == stored.visible();
}

}  // namespace zorvan::user_server::v1::store_serde::plan
