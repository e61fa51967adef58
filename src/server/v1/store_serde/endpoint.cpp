/*
 * Turns a stored endpoint into its user API form field by field, and the user list filter into the
 * store's; the two functions share no state.
 */
#include "server/v1/store_serde/endpoint.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::endpoint {

user::v1::Endpoint to_user(const store::v1::Endpoint& endpoint) {
  user::v1::Endpoint out;
  out.set_id(endpoint.id());
  out.set_name(endpoint.name());
  ZV_COPY_OPTIONAL(endpoint, out, description);
  // The explicit has_ check decides presence; reading owner_service_instance_id unconditionally
  // and setting it would mark an unset owner as set.
  if (endpoint.has_owner_service_instance_id()) out.set_owner_service_instance_id(endpoint.owner_service_instance_id());
  ZV_COPY_OPTIONAL_MESSAGE(endpoint, out, created_at);
  out.set_created_by_account_id(endpoint.created_by_account_id());
  ZV_COPY_OPTIONAL_MESSAGE(endpoint, out, updated_at);
  ZV_COPY_OPTIONAL(endpoint, out, updated_by_account_id);
  ZV_COPY_OPTIONAL_MESSAGE(endpoint, out, deleted_at);
  common::copy_list(endpoint.supported_protocol_schemes(), *out.mutable_supported_protocol_schemes());
  // Each arm calls mutable_ on the matching member, which selects that member even for a zero or
  // empty value, so a stored TCP port of 0 still yields the tcp member; TYPE_NOT_SET leaves the
  // result with no type.
  switch (endpoint.type_case()) {
    case store::v1::Endpoint::kTcp: out.mutable_tcp()->set_port(endpoint.tcp().port()); break;
    case store::v1::Endpoint::kUdp: out.mutable_udp()->set_port(endpoint.udp().port()); break;
    case store::v1::Endpoint::kUds: out.mutable_uds()->set_path(endpoint.uds().path()); break;
    case store::v1::Endpoint::TYPE_NOT_SET: break;
  }
  ZV_COPY_OPTIONAL(endpoint, out, device_id);
  ZV_COPY_OPTIONAL(endpoint, out, service_instance_id);
  return out;
}

// Criteria map one to one by name, so an empty user filter yields an empty store filter.
store::v1::EndpointFilter filter_to_store(const user::v1::EndpointFilter& filter) {
  store::v1::EndpointFilter out;
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, owner_service_instance_id);
  ZV_COPY_OPTIONAL(filter, out, service_instance_id);
  ZV_COPY_OPTIONAL(filter, out, device_id);
  return out;
}

}  // namespace zorvan::user_server::v1::store_serde::endpoint
