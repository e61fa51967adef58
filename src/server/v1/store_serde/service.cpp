/*
 * Converts services between the user API and the store. carry_editable moves the eleven editable
 * fields and convert adds the audit fields for whole-record conversion. The update merge and
 * import copy call carry_editable alone, leaving id and audit fields as stored. same checks those
 * eleven fields, using same_map for the metadata map and common::same_list for the two repeated
 * lists.
 */
#include "server/v1/store_serde/service.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::service {

namespace {

template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  to.set_display_name(from.display_name());
  ZV_COPY_OPTIONAL(from, to, image_file_info_id);
  ZV_COPY_OPTIONAL(from, to, image_url);
  ZV_COPY_OPTIONAL(from, to, long_description);
  *to.mutable_metadata() = from.metadata();
  to.set_name(from.name());
  common::copy_list(from.plan_ids(), *to.mutable_plan_ids());
  ZV_COPY_OPTIONAL(from, to, plan_updateable);
  common::copy_list(from.tags(), *to.mutable_tags());
  to.set_visible(from.visible());
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

// Order-independent map equality: the sizes must match, then every key of a must exist in b with
// an equal value. For example, {x:1, y:2} against {y:2, x:1} is true, {x:1} against {x:2} is
// false, and two empty maps are true.
template <class A, class B>
bool same_map(const A& a, const B& b) {
  // With equal sizes and every key of a found in b, b cannot hold an extra key, so one pass over a
  // is enough.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto found = b.find(key);
    if (found == b.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace

store::v1::Service to_store(const user::v1::Service& service) {
  return convert<user::v1::Service, store::v1::Service>(service);
}

user::v1::Service to_user(const store::v1::Service& service) {
  return convert<store::v1::Service, user::v1::Service>(service);
}

store::v1::ServiceFilter filter_to_store(const user::v1::ServiceFilter& filter) {
  store::v1::ServiceFilter out;
  ZV_COPY_OPTIONAL(filter, out, tag);
  // include_non_visible is a plain bool copy, so an unset flag arrives as false.
  out.set_include_non_visible(filter.include_non_visible());
  return out;
}

void assign_from_user_pb(store::v1::Service& stored, const user::v1::Service& update) {
  carry_editable(update, stored);
}

void assign(store::v1::Service& stored, const store::v1::Service& imported) {
  carry_editable(imported, stored);
}

bool same(const user::v1::Service& imported, const store::v1::Service& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, description) && imported.display_name() == stored.display_name() &&
         ZV_SAME_OPTIONAL(imported, stored, image_file_info_id) && ZV_SAME_OPTIONAL(imported, stored, image_url) &&
         ZV_SAME_OPTIONAL(imported, stored, long_description) && same_map(imported.metadata(), stored.metadata()) &&
         imported.name() == stored.name() && common::same_list(imported.plan_ids(), stored.plan_ids()) &&
         ZV_SAME_OPTIONAL(imported, stored, plan_updateable) && common::same_list(imported.tags(), stored.tags()) &&
         imported.visible() == stored.visible();
}

}  // namespace zorvan::user_server::v1::store_serde::service
