#include "server/v1/families/teams.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/store_rpc/account.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/families/data_sources.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/families/invites.hpp"
#include "server/v1/families/lambda_trigger_types.hpp"
#include "server/v1/families/lambdas.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/common.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::teams {

namespace {

using Kit = crud::Kit<TeamFamily>;
using user::v1::ErrorObject;

const std::string kTooManyMembers = "A team may list at most 1000 members";

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Team& team, std::string_view caller,
                                                const store::v1::Team* stored) {
  std::vector<ErrorObject> errors;
  if (team.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (references::refuse_too_long(team.member_account_ids(), kTooManyMembers, errors)) co_return errors;

  // The owner is never taken from an update, so for a caller who may write
  // the team the owner that must be a member is the stored one. Anyone else
  // gets the request checked as sent, which tells nothing about the stored team.
  const std::string owner = team.has_owner_account_id() ? team.owner_account_id() : std::string();
  std::string member_owner = owner;
  if (stored != nullptr) {
    const acl_check::Owner stored_owner = TeamFamily::owner(*stored);
    ZV_TRY(writer, acl_check::can_write(call.backends, stored_owner, caller));
    if (writer) member_owner = *stored_owner.account_id;
  }

  if (owner.empty()) {
    errors.push_back(validation_errors::error("An owner is required"));
  } else {
    ZV_TRY(found, references::exists<store_rpc::find_account>(call, owner, kTarget,
                                                                          "Failure looking up owner user"));
    if (!found) errors.push_back(validation_errors::error("Referenced owner user must be valid"));
  }
  const auto& members = team.member_account_ids();
  if (!member_owner.empty() && std::find(members.begin(), members.end(), member_owner) == members.end())
    errors.push_back(validation_errors::error("Owner must also be a member"));
  if (!members.empty()) {
    ZV_TRY(found, references::exist_each<store_rpc::find_account>(call, members, kTarget,
                                                                  "Failure looking up member user"));
    for (bool member : found) {
      if (!member) errors.push_back(validation_errors::error("Referenced member user must be valid"));
    }
  }
  co_return errors;
}

void pend(records::Pending& pending, const store::v1::Team& team, std::string_view caller) {
  const auto& members = team.member_account_ids();
  pending.teams[team.id()] = (team.has_owner_account_id() && team.owner_account_id() == caller) ||
                             std::find(members.begin(), members.end(), caller) != members.end();
}

namespace {

// Whether the caller may write every record of family F that the team `id`
// owns in the store.
template <class F>
Task<Result<bool>> may_write_all_owned_by(bulk_import::Run& run, std::string id) {
  backend::request_of<F::find_many> query;
  query.mutable_filter()->set_owner_team_id(std::move(id));
  auto all = co_await bulk_import::may_write_all<F>(run, std::move(query));
  co_return all;
}

// Whether the caller may write every stored invitation into the team `id`:
// one names the team for its creator, who may be someone else.
Task<Result<bool>> may_write_all_inviting_into(bulk_import::Run& run, std::string id) {
  store::v1::FindInvitesRequest query;
  query.mutable_filter()->set_team_id(std::move(id));
  auto all = co_await bulk_import::may_write_all<invites::InviteFamily>(run, std::move(query));
  co_return all;
}

// The kinds whose stored records can name a team: as owner, or as the team
// an invitation admits into.
constexpr Task<Result<bool>> (*kNamingTeams[])(bulk_import::Run&, std::string) = {
    &may_write_all_owned_by<facilities::FacilityFamily>,
    &may_write_all_owned_by<chasses::ChassisFamily>,
    &may_write_all_owned_by<devices::DeviceFamily>,
    &may_write_all_owned_by<lambdas::LambdaFamily>,
    &may_write_all_owned_by<lambda_trigger_types::LambdaTriggerTypeFamily>,
    &may_write_all_owned_by<data_sources::DataSourceFamily>,
    &may_write_all_inviting_into,
};

}  // namespace

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// The team's owner and lambda trigger ids are compared but never copied: an
// import leaves both as stored.
struct Import : bulk_import::Row<TeamFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::teams";
  static constexpr std::string_view word = "team";
  static const auto& records(const user::v1::ImportRequest& r) { return r.teams(); }
  static auto* ids(auto& lists) { return lists.mutable_team_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_team_errors(); }
  static constexpr auto validate = &Kit::validate_rpc<user::v1::ValidateTeamResponse, user::v1::ValidateTeamRequest>;
  static constexpr auto same = &store_serde::team::same;
  static constexpr auto assign = &store_serde::team::assign;
  static void settle(const bulk_import::Run&, User& wanted, const Stored& found) {
    store_serde::common::copy_owner(found, wanted);
    *wanted.mutable_lambda_trigger_ids() = found.lambda_trigger_ids();
  }
  // A member list over its limit refuses the request, before any look-up.
  static Result<std::vector<ErrorObject>> refusals(bulk_import::Run&, const User& team, const Stored*) {
    std::vector<ErrorObject> refused;
    references::refuse_too_long(team.member_account_ids(), kTooManyMembers, refused);
    return refused;
  }
  // A team created under the id of a deleted one would take over the records
  // that still name it (as owner, or as the team an open invitation admits
  // into): only a caller who may write them all may.
  static Task<Result<void>> check_create(bulk_import::Run& run, const User& team) {
    for (auto naming : kNamingTeams) {
      ZV_TRY(all, naming(run, team.id()));
      if (!all) co_return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(team.id()));
    }
    co_return Result<void>{};
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateTeam", &Kit::create<u::CreateTeamResponse, u::CreateTeamRequest>));
  rows.push_back(unary("DeleteTeam", &Kit::remove<u::DeleteTeamResponse, u::DeleteTeamRequest>));
  rows.push_back(unary("FindTeam", &Kit::find_one<u::FindTeamResponse, u::FindTeamRequest>));
  rows.push_back(unary("FindTeams", &Kit::find_many<u::FindTeamsResponse, u::FindTeamsRequest>));
  rows.push_back(unary("UpdateTeam", &Kit::update<u::UpdateTeamResponse, u::UpdateTeamRequest>));
  // ValidateTeam reads no caller: only an update's validation needs one.
  rows.push_back(unary("ValidateTeam", &Kit::validate_rpc<u::ValidateTeamResponse, u::ValidateTeamRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::teams
