#include "server/v1/roles.hpp"

#include <string>
#include <utility>

#include "backend/clients.hpp"
#include "core/log.hpp"
#include "server/v1/acl_check.hpp"
#include "server/v1/authorize.hpp"
#include "server/v1/records.hpp"
#include "server/v1/store_serde/role.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::roles {

namespace {

namespace serde = store_serde::role;

// Validation as Create and Update run it: errors become one status, logged.
Result<void> check_valid(const user::v1::Role& role) {
  return validation_errors::reject(validate(role), kTarget, "role");
}

// The stored role with that id; a reply without a role is an error.
Task<Result<store::v1::Role>> find_stored(backend::StoreClient& store, const std::string& id) {
  store::v1::FindRoleRequest request;
  request.set_id(id);
  auto reply = co_await store.find_role(request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->has_role()) co_return fail(grpc::StatusCode::INTERNAL, "Store answered without a role");
  co_return std::move(*reply->mutable_role());
}

}  // namespace

std::vector<user::v1::ErrorObject> validate(const user::v1::Role& role) {
  std::vector<user::v1::ErrorObject> errors;
  if (role.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  return errors;
}

Task<Result<void>> check_can_write(Call& call, const user::v1::Role& role, std::string_view caller) {
  const acl_check::Owner owner = acl_check::created_by(role);
  const acl_check::Subject subject{kTarget, "a role", "role", role.id()};
  auto ok = co_await acl_check::check_can_write(call.backends, owner, caller, subject);
  co_return ok;
}

Task<Result<user::v1::CreateRoleResponse>> create(Call& call, const user::v1::CreateRoleRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_role()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing role");
  user::v1::Role role = request.role();
  if (auto valid = check_valid(role); !valid) co_return fail(std::move(valid.error()));
  records::prepare_new(role, *caller);

  store::v1::CreateRoleRequest create;
  *create.mutable_role() = serde::to_store(std::move(role));
  auto reply = co_await backend::StoreClient(call.backends).create_role(create);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::CreateRoleResponse response;
  if (reply->has_role()) *response.mutable_role() = serde::to_user(std::move(*reply->mutable_role()));
  co_return response;
}

Task<Result<user::v1::UpdateRoleResponse>> update(Call& call, const user::v1::UpdateRoleRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_role()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing role");
  backend::StoreClient store(call.backends);
  auto stored = co_await find_stored(store, request.role().id());
  if (!stored) co_return fail(std::move(stored.error()));
  if (auto valid = check_valid(request.role()); !valid) co_return fail(std::move(valid.error()));
  const user::v1::Role stored_user = serde::to_user(*stored);
  auto ok = co_await check_can_write(call, stored_user, *caller);
  if (!ok) co_return fail(std::move(ok.error()));

  serde::assign_from_user_pb(*stored, request.role());
  records::stamp_update(*stored, *caller);
  store::v1::UpdateRoleRequest write;
  *write.mutable_role() = std::move(*stored);
  auto reply = co_await store.update_role(write);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::UpdateRoleResponse response;
  if (reply->has_role()) *response.mutable_role() = serde::to_user(std::move(*reply->mutable_role()));
  co_return response;
}

Task<Result<user::v1::DeleteRoleResponse>> remove(Call& call, const user::v1::DeleteRoleRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  backend::StoreClient store(call.backends);
  auto stored = co_await find_stored(store, request.id());
  if (!stored) co_return fail(std::move(stored.error()));
  const user::v1::Role stored_user = serde::to_user(std::move(*stored));
  auto ok = co_await check_can_write(call, stored_user, *caller);
  if (!ok) co_return fail(std::move(ok.error()));
  store::v1::DeleteRoleRequest remove;
  remove.set_id(request.id());
  auto reply = co_await store.delete_role(remove);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return user::v1::DeleteRoleResponse{};
}

// Roles are public: FindRole and FindRoles read no caller and drop nothing.
Task<Result<user::v1::FindRoleResponse>> find_one(Call& call, const user::v1::FindRoleRequest& request) {
  store::v1::FindRoleRequest query;
  query.set_id(request.id());
  auto reply = co_await backend::StoreClient(call.backends).find_role(query);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::FindRoleResponse response;
  if (reply->has_role()) *response.mutable_role() = serde::to_user(std::move(*reply->mutable_role()));
  co_return response;
}

Task<Result<user::v1::FindRolesResponse>> find_many(Call& call, const user::v1::FindRolesRequest& request) {
  store::v1::FindRolesRequest query;
  if (request.has_filter()) query.mutable_filter();
  auto reply = co_await backend::StoreClient(call.backends).find_roles(query);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::FindRolesResponse response;
  for (store::v1::Role& role : *reply->mutable_roles()) *response.add_roles() = serde::to_user(std::move(role));
  co_return response;
}

Task<Result<user::v1::ValidateRoleResponse>> validate_rpc(Call&, const user::v1::ValidateRoleRequest& request) {
  if (!request.has_role()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing role");
  user::v1::ValidateRoleResponse response;
  for (auto& error : validate(request.role())) *response.add_errors() = std::move(error);
  co_return response;
}

}  // namespace zorvan::user_server::v1::roles
