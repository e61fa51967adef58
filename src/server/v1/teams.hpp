#pragma once

// The team RPCs. A team is read by its owner account (its creator when the
// owner is unset) and the built-in administrator, and written only by that
// owner account; membership gives no rights over the team itself.

#include <optional>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/team.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace zorvan::user_server::v1::teams {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::teams";

// The team rules: a name, an owner that is an existing account and is among
// the members, and members that are existing accounts (one FindAccount per
// lookup). A store failure other than NotFound is the result.
// `staying_owner`, on an update, is the owner the team keeps: the one that
// must be a member. Otherwise the team's own owner must be.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Team& team,
                                                          std::optional<std::string_view> staying_owner = std::nullopt);

// The write and read rules on a team, with their denial.
Task<Result<void>> check_can_write(Call& call, const user::v1::Team& team, std::string_view caller);
Task<Result<void>> check_can_read(Call& call, const user::v1::Team& team, std::string_view caller);

Task<Result<user::v1::CreateTeamResponse>> create(Call& call, const user::v1::CreateTeamRequest& request);
Task<Result<user::v1::UpdateTeamResponse>> update(Call& call, const user::v1::UpdateTeamRequest& request);
Task<Result<user::v1::DeleteTeamResponse>> remove(Call& call, const user::v1::DeleteTeamRequest& request);
Task<Result<user::v1::FindTeamResponse>> find_one(Call& call, const user::v1::FindTeamRequest& request);
Task<Result<user::v1::FindTeamsResponse>> find_many(Call& call, const user::v1::FindTeamsRequest& request);
Task<Result<user::v1::ValidateTeamResponse>> validate_rpc(Call& call, const user::v1::ValidateTeamRequest& request);

}  // namespace zorvan::user_server::v1::teams
