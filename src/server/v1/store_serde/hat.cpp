/*
 * Maps HAT records between the user API and store, and merges updates and imports. carry_editable
 * is the single list of editable fields shared by both conversions and both merges, and same
 * checks those fields in the same order.
 */
#include "server/v1/store_serde/hat.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::hat {

namespace {

template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  // device_id is a plain field, always overwritten, and same compares it with == rather than by
  // presence.
  to.set_device_id(from.device_id());
  ZV_COPY_OPTIONAL(from, to, hat_type_id);
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

}  // namespace

store::v1::Hat to_store(const user::v1::Hat& hat) { return convert<user::v1::Hat, store::v1::Hat>(hat); }

user::v1::Hat to_user(const store::v1::Hat& hat) { return convert<store::v1::Hat, user::v1::Hat>(hat); }

void assign_from_user_pb(store::v1::Hat& stored, const user::v1::Hat& update) { carry_editable(update, stored); }

void assign(store::v1::Hat& stored, const store::v1::Hat& imported) { carry_editable(imported, stored); }

bool same(const user::v1::Hat& imported, const store::v1::Hat& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, description) && imported.device_id() == stored.device_id() &&
         ZV_SAME_OPTIONAL(imported, stored, hat_type_id);
}

}  // namespace zorvan::user_server::v1::store_serde::hat
