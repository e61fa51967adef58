/*
 * Serves the role RPCs by forwarding each one to crud::Kit over RoleFamily. validate holds the
 * only rule, a non-empty name, and reads no caller, no stored record and no other record.
 */
#include "server/v1/roles.hpp"

#include "server/v1/crud.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::roles {

namespace {
using Kit = crud::Kit<RoleFamily>;
}  // namespace

// validate is synchronous and never contacts the store, so the call, the caller and the stored
// record go unused.
std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Role& role, std::string_view,
                                            const store::v1::Role*) {
  std::vector<user::v1::ErrorObject> errors;
  // An empty name gives exactly one error; any other role gives an empty list.
  if (role.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  return errors;
}

Task<Result<user::v1::CreateRoleResponse>> create(Call& call, const user::v1::CreateRoleRequest& request) {
  return Kit::create<user::v1::CreateRoleResponse>(call, request);
}

Task<Result<user::v1::UpdateRoleResponse>> update(Call& call, const user::v1::UpdateRoleRequest& request) {
  return Kit::update<user::v1::UpdateRoleResponse>(call, request);
}

Task<Result<user::v1::DeleteRoleResponse>> remove(Call& call, const user::v1::DeleteRoleRequest& request) {
  return Kit::remove<user::v1::DeleteRoleResponse>(call, request);
}

Task<Result<user::v1::FindRoleResponse>> find_one(Call& call, const user::v1::FindRoleRequest& request) {
  return Kit::find_one<user::v1::FindRoleResponse>(call, request);
}

Task<Result<user::v1::FindRolesResponse>> find_many(Call& call, const user::v1::FindRolesRequest& request) {
  return Kit::find_many<user::v1::FindRolesResponse>(call, request);
}

// ValidateRole reads no caller: the rule needs none.
Task<Result<user::v1::ValidateRoleResponse>> validate_rpc(Call& call, const user::v1::ValidateRoleRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateRoleResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::roles
