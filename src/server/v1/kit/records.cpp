/*
 * Answers whether a caller may name a team as owner. Teams pending in an import come first;
 * otherwise the stored team is looked up, and the caller must be its owner or be in its member
 * list.
 */
#include "server/v1/kit/records.hpp"

#include <algorithm>

namespace zorvan::user_server::v1::records {

Task<Result<bool>> may_name_team(const Backends& backends, std::string team_id, std::string_view caller,
                                 const Pending* pending) {
  if (pending != nullptr) {
    // A team created earlier in the same import is not stored yet, so the answer recorded for it
    // stands and no lookup is made.
    if (auto created = pending->teams.find(team_id); created != pending->teams.end()) co_return created->second;
  }
  auto team = co_await acl_check::find_team(backends, std::move(team_id));
  if (!team) {
    // A missing team is a refusal, not an error; any other lookup failure passes through.
    if (team.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return false;
    co_return fail(std::move(team.error()));
  }
  if (team->has_owner_account_id() && team->owner_account_id() == caller) co_return true;
  const auto& members = team->member_account_ids();
  co_return std::find(members.begin(), members.end(), caller) != members.end();
}

}  // namespace zorvan::user_server::v1::records
