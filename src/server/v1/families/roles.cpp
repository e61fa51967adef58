/*
 * Wires the role family into the shared CRUD kit and the bulk import, and supplies the one rule
 * both apply. Each RPC row pairs a request and response type with a kit step instantiated for
 * RoleFamily. The import kind is built from the static members of Import, which reuse that kit's
 * ValidateRole handler.
 */
#include "server/v1/families/roles.hpp"

#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::roles {

namespace {
using Kit = crud::Kit<RoleFamily>;
}  // namespace

// The result depends only on the name; the call, caller and stored record are ignored. An empty
// name gives exactly one error, while a name of blanks passes.
std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Role& role, std::string_view,
                                            const store::v1::Role*) {
  std::vector<user::v1::ErrorObject> errors;
  if (role.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<RoleFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::roles";
  static constexpr std::string_view word = "role";
  static const auto& records(const user::v1::ImportRequest& r) { return r.roles(); }
  static auto* ids(auto& lists) { return lists.mutable_role_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_role_errors(); }
  // Import rows are checked by the same handler the ValidateRole RPC registers, so both apply the
  // same rule.
  static constexpr auto validate = &Kit::validate_rpc<user::v1::ValidateRoleResponse, user::v1::ValidateRoleRequest>;
  static constexpr auto same = &store_serde::role::same;
  static constexpr auto assign = &store_serde::role::assign;
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateRole", &Kit::create<u::CreateRoleResponse, u::CreateRoleRequest>));
  rows.push_back(unary("DeleteRole", &Kit::remove<u::DeleteRoleResponse, u::DeleteRoleRequest>));
  // Only the two Find rows are wrapped in public_, matching public_reads in RoleFamily.
  rows.push_back(public_(unary("FindRole", &Kit::find_one<u::FindRoleResponse, u::FindRoleRequest>)));
  rows.push_back(public_(unary("FindRoles", &Kit::find_many<u::FindRolesResponse, u::FindRolesRequest>)));
  rows.push_back(unary("UpdateRole", &Kit::update<u::UpdateRoleResponse, u::UpdateRoleRequest>));
  // ValidateRole reads no caller: the rule needs none.
  rows.push_back(unary("ValidateRole", &Kit::validate_rpc<u::ValidateRoleResponse, u::ValidateRoleRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::roles
