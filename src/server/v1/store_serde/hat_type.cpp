/*
 * Maps HAT type records between the user API and store, and merges updates and imports.
 * carry_catalogue holds the four catalogue fields used on every path. The conversions and the
 * update merge add url on top, and the update merge also drops the stored capabilities first. That
 * leaves the import copy as the only path that writes neither url nor capabilities.
 */
#include "server/v1/store_serde/hat_type.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::hat_type {

namespace {

// What the bulk import copies and compares.
template <class From, class To>
void carry_catalogue(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, image_file_info_id);
  ZV_COPY_OPTIONAL(from, to, manufacturer);
  ZV_COPY_OPTIONAL(from, to, model);
  ZV_COPY_OPTIONAL(from, to, part_number);
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_catalogue(from, out);
  ZV_COPY_OPTIONAL(from, out, url);
  return out;
}

}  // namespace

store::v1::HatType to_store(const user::v1::HatType& hat_type) {
  return convert<user::v1::HatType, store::v1::HatType>(hat_type);
}

user::v1::HatType to_user(const store::v1::HatType& hat_type) {
  return convert<store::v1::HatType, user::v1::HatType>(hat_type);
}

store::v1::HatTypeFilter filter_to_store(const user::v1::HatTypeFilter&) { return {}; }

void assign_from_user_pb(store::v1::HatType& stored, const user::v1::HatType& update) {
  // Runs first, and nothing later in this function writes capabilities, so an updated record
  // always ends without them.
  stored.clear_capabilities();
  carry_catalogue(update, stored);
  ZV_COPY_OPTIONAL(update, stored, url);
}

void assign(store::v1::HatType& stored, const store::v1::HatType& imported) { carry_catalogue(imported, stored); }

bool same(const user::v1::HatType& imported, const store::v1::HatType& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, image_file_info_id) && ZV_SAME_OPTIONAL(imported, stored, manufacturer) &&
         ZV_SAME_OPTIONAL(imported, stored, model) && ZV_SAME_OPTIONAL(imported, stored, part_number);
}

}  // namespace zorvan::user_server::v1::store_serde::hat_type
