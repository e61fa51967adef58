#pragma once

// The role RPCs. Any authenticated account may create a role; only its
// creator may change or delete it; everybody may read roles.

#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/role.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"

namespace zorvan::user_server::v1::roles {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::roles";

// The one role rule: a non-empty name.
std::vector<user::v1::ErrorObject> validate(const user::v1::Role& role);

// The write rule on a stored role: the caller must be its creator.
Task<Result<void>> check_can_write(Call& call, const user::v1::Role& role, std::string_view caller);

Task<Result<user::v1::CreateRoleResponse>> create(Call& call, const user::v1::CreateRoleRequest& request);
Task<Result<user::v1::UpdateRoleResponse>> update(Call& call, const user::v1::UpdateRoleRequest& request);
Task<Result<user::v1::DeleteRoleResponse>> remove(Call& call, const user::v1::DeleteRoleRequest& request);
Task<Result<user::v1::FindRoleResponse>> find_one(Call& call, const user::v1::FindRoleRequest& request);
Task<Result<user::v1::FindRolesResponse>> find_many(Call& call, const user::v1::FindRolesRequest& request);
Task<Result<user::v1::ValidateRoleResponse>> validate_rpc(Call& call, const user::v1::ValidateRoleRequest& request);

}  // namespace zorvan::user_server::v1::roles
