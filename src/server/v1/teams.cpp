/*
 * Team RPCs handed to crud::Kit for TeamFamily, plus the team validation rules and pend. validate
 * runs its checks in order and collects every failure instead of stopping at the first. pend
 * records, for one team, whether the caller owns it or is among its members.
 */
#include "server/v1/teams.hpp"

#include <algorithm>
#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::teams {

namespace {

using Kit = crud::Kit<TeamFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Team& team, std::string_view caller,
                                                const store::v1::Team* stored) {
  // The owner is never taken from an update, so for a caller who may write
  // the team the owner that must be a member is the stored one. Anyone else
  // gets the request checked as sent, which tells nothing about the stored team.
  const std::string owner = team.has_owner_account_id() ? team.owner_account_id() : std::string();
  // The request owner unless the stored team exists and the caller may write it.
  std::string member_owner = owner;
  if (stored != nullptr) {
    const acl_check::Owner stored_owner = TeamFamily::owner(*stored);
    // Only a failing write check ends validation here; a plain refusal keeps the request owner.
    // For example, request owner "x" and stored owner "y": a writer must list "y" as a member, and
    // anyone else must list "x".
    ZV_TRY(writer, acl_check::can_write(call.backends, stored_owner, caller));
    if (writer) member_owner = *stored_owner.account_id;
  }

  std::vector<ErrorObject> errors;
  if (team.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // An absent owner was mapped to "" above, so absent and empty get the same error and no lookup.
  if (owner.empty()) {
    errors.push_back(validation_errors::error("An owner is required"));
  } else {
    // The owner is looked up even when it also appears among the members, so such an account costs
    // two FindAccount calls.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_account>(call, owner, kTarget,
                                                                          "Failure looking up owner user"));
    if (!found) errors.push_back(validation_errors::error("Referenced owner user must be valid"));
  }
  const auto& members = team.member_account_ids();
  // Skipped when member_owner is empty, so a create with no owner reports "An owner is required"
  // alone, not also "Owner must also be a member".
  if (!member_owner.empty() && std::find(members.begin(), members.end(), member_owner) == members.end())
    errors.push_back(validation_errors::error("Owner must also be a member"));
  // Members are not de-duplicated: with members [a, b, a] and a unknown, a is looked up twice and
  // two "Referenced member user must be valid" entries appear.
  for (const std::string& member : members) {
    ZV_TRY(found, references::exists<&backend::StoreClient::find_account>(call, member, kTarget,
                                                                          "Failure looking up member user"));
    if (!found) errors.push_back(validation_errors::error("Referenced member user must be valid"));
  }
  // An empty list means the team passed every rule.
  co_return errors;
}

Task<Result<user::v1::CreateTeamResponse>> create(Call& call, const user::v1::CreateTeamRequest& request) {
  return Kit::create<user::v1::CreateTeamResponse>(call, request);
}

Task<Result<user::v1::UpdateTeamResponse>> update(Call& call, const user::v1::UpdateTeamRequest& request) {
  return Kit::update<user::v1::UpdateTeamResponse>(call, request);
}

Task<Result<user::v1::DeleteTeamResponse>> remove(Call& call, const user::v1::DeleteTeamRequest& request) {
  return Kit::remove<user::v1::DeleteTeamResponse>(call, request);
}

Task<Result<user::v1::FindTeamResponse>> find_one(Call& call, const user::v1::FindTeamRequest& request) {
  return Kit::find_one<user::v1::FindTeamResponse>(call, request);
}

Task<Result<user::v1::FindTeamsResponse>> find_many(Call& call, const user::v1::FindTeamsRequest& request) {
  return Kit::find_many<user::v1::FindTeamsResponse>(call, request);
}

// ValidateTeam reads no caller: only an update's validation needs one.
Task<Result<user::v1::ValidateTeamResponse>> validate_rpc(Call& call, const user::v1::ValidateTeamRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateTeamResponse>(call, request);
}

void pend(records::Pending& pending, const store::v1::Team& team, std::string_view caller) {
  const auto& members = team.member_account_ids();
  // The entry for this id is overwritten, not merged. The owner counts only when the field is
  // present, and otherwise only membership decides.
  pending.teams[team.id()] = (team.has_owner_account_id() && team.owner_account_id() == caller) ||
                             std::find(members.begin(), members.end(), caller) != members.end();
}

}  // namespace zorvan::user_server::v1::teams
