/*
 * Maps device type records between the user API and store protobufs, and merges updates and
 * imports into stored records. One template, carry_editable, holds the four editable fields and
 * serves every direction. convert adds the shared audit copy on a fresh record for to_store and
 * to_user. assign_from_user_pb and assign apply only carry_editable to an existing record, so its
 * id and audit fields are not written, and same compares exactly the fields carry_editable writes.
 */
#include "server/v1/store_serde/device_type.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::device_type {

namespace {

template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, image_file_info_id);
  ZV_COPY_OPTIONAL(from, to, manufacturer);
  ZV_COPY_OPTIONAL(from, to, model);
  ZV_COPY_OPTIONAL(from, to, part_number);
}

// Both template arguments must be named at each call, since To appears only in the return type and
// is listed second.
template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

}  // namespace

store::v1::DeviceType to_store(const user::v1::DeviceType& device_type) {
  return convert<user::v1::DeviceType, store::v1::DeviceType>(device_type);
}

user::v1::DeviceType to_user(const store::v1::DeviceType& device_type) {
  return convert<store::v1::DeviceType, user::v1::DeviceType>(device_type);
}

store::v1::DeviceTypeFilter filter_to_store(const user::v1::DeviceTypeFilter& filter) {
  store::v1::DeviceTypeFilter out;
  common::copy_list(filter.ids(), *out.mutable_ids());
  return out;
}

void assign_from_user_pb(store::v1::DeviceType& stored, const user::v1::DeviceType& update) {
  carry_editable(update, stored);
}

void assign(store::v1::DeviceType& stored, const store::v1::DeviceType& imported) {
  carry_editable(imported, stored);
}

bool same(const user::v1::DeviceType& imported, const store::v1::DeviceType& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, image_file_info_id) && ZV_SAME_OPTIONAL(imported, stored, manufacturer) &&
         ZV_SAME_OPTIONAL(imported, stored, model) && ZV_SAME_OPTIONAL(imported, stored, part_number);
}

}  // namespace zorvan::user_server::v1::store_serde::device_type
