/*
 * Serves the read-only endpoint RPCs: each call authorizes the caller, fetches from the store,
 * converts each record to the user form with serde::to_user, and only then applies the read rule
 * in check_can_read. find_one fails the whole call when the rule denies it. find_many instead
 * drops each denied record from its answer and keeps the store's order for the rest.
 */
#include "server/v1/families/endpoints.hpp"

#include "backend/store_rpc/endpoint.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/store_serde/endpoint.hpp"

namespace zorvan::user_server::v1::endpoints {

namespace serde = store_serde::endpoint;

using EndpointRecord =
    finds::Field<&store::v1::FindEndpointResponse::has_endpoint, &store::v1::FindEndpointResponse::mutable_endpoint>;

Task<Result<void>> check_can_read(Call& call, const user::v1::Endpoint& endpoint, std::string_view caller) {
  // The subject names the endpoint in any denial, and the owner is built from the creator's
  // account id alone, so no team or instance takes part in the decision.
  const acl_check::Subject about{kTarget, "an endpoint", "dataSource", endpoint.id()};
  acl_check::Owner owner;
  owner.account_id = endpoint.created_by_account_id();
  auto allowed = co_await acl_check::check_can_read(call.backends, owner, caller, about);
  co_return allowed;
}

Task<Result<user::v1::FindEndpointResponse>> find_one(Call& call, const user::v1::FindEndpointRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(stored, finds::by_id<store_rpc::find_endpoint, EndpointRecord>(call, request.id(), "an endpoint"));
  user::v1::FindEndpointResponse response;
  *response.mutable_endpoint() = serde::to_user(stored);
  ZV_TRY(allowed, check_can_read(call, response.endpoint(), caller));
  co_return response;
}

Task<Result<user::v1::FindEndpointsResponse>> find_many(Call& call, const user::v1::FindEndpointsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  store::v1::FindEndpointsRequest query;
  if (request.has_filter()) *query.mutable_filter() = serde::filter_to_store(request.filter());
  ZV_TRY(reply, backend::ask<store_rpc::find_endpoints>(call.backends, query));
  std::vector<user::v1::Endpoint> converted;
  // Every record is converted before any check, because the rule reads created_by_account_id from
  // the user form, not from the store record.
  converted.reserve(reply.endpoints_size());
  for (const auto& stored : reply.endpoints()) converted.push_back(serde::to_user(stored));
  user::v1::FindEndpointsResponse response;
  for (auto& endpoint : converted) {
    auto allowed = co_await check_can_read(call, endpoint, caller);
    // A check that returns an error of any kind drops the record instead of failing the call, so
    // the caller only sees fewer endpoints.
    if (allowed) *response.add_endpoints() = std::move(endpoint);
  }
  co_return response;
}

}  // namespace zorvan::user_server::v1::endpoints
