/*
 * Converts service instances between the user API and the store. carry_editable moves the owner,
 * service, plan, device and SSH key lists, and both metadata maps. convert adds the audit fields
 * and, after them, the subscription id, endpoint list and dashboard URL. The update merge calls
 * carry_editable only, so those three and the audit fields stay as stored.
 */
#include "server/v1/store_serde/service_instance.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::service_instance {

namespace {

template <class From, class To>
void carry_editable(const From& from, To& to) {
  common::copy_owner(from, to);
  to.set_service_id(from.service_id());
  to.set_plan_id(from.plan_id());
  common::copy_list(from.device_ids(), *to.mutable_device_ids());
  common::copy_list(from.ssh_key_ids(), *to.mutable_ssh_key_ids());
  *to.mutable_metadata() = from.metadata();
  *to.mutable_private_metadata() = from.private_metadata();
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  // Copied only in full conversion and not by the update merge, so an update request does not
  // change these three fields.
  ZV_COPY_OPTIONAL(from, out, stripe_subscription_id);
  common::copy_list(from.endpoint_ids(), *out.mutable_endpoint_ids());
  ZV_COPY_OPTIONAL(from, out, dashboard_url);
  return out;
}

}  // namespace

store::v1::ServiceInstance to_store(const user::v1::ServiceInstance& instance) {
  return convert<user::v1::ServiceInstance, store::v1::ServiceInstance>(instance);
}

user::v1::ServiceInstance to_user(const store::v1::ServiceInstance& instance) {
  return convert<store::v1::ServiceInstance, user::v1::ServiceInstance>(instance);
}

// Six filter fields, each through the optional macro, with none of their values rewritten.
store::v1::ServiceInstanceFilter filter_to_store(const user::v1::ServiceInstanceFilter& filter) {
  store::v1::ServiceInstanceFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, plan_id);
  ZV_COPY_OPTIONAL(filter, out, service_id);
  ZV_COPY_OPTIONAL(filter, out, service_tag);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  ZV_COPY_OPTIONAL(filter, out, device_id);
  return out;
}

void assign_from_user_pb(store::v1::ServiceInstance& stored, const user::v1::ServiceInstance& update) {
  carry_editable(update, stored);
}

}  // namespace zorvan::user_server::v1::store_serde::service_instance
