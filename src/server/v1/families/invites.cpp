/*
 * Guards invitation writes by the team they name, and registers the invite RPCs. Validation never
 * reports a problem, so check_write holds the only rule. An invite that names a team needs a
 * caller who may write that team, judged by acl_check on the stored team's owner. An invite
 * without a team id passes. CreateInvite, DeleteInvite, FindInvite and FindInvites come from the
 * Kit, ValidateInvite is answered here, and no update RPC is registered.
 */
#include "server/v1/families/invites.hpp"

#include <string>

#include "server/transport/rpc_table.hpp"
#include "server/v1/kit/crud.hpp"

namespace zorvan::user_server::v1::invites {

namespace {

using Kit = crud::Kit<InviteFamily>;

// The caller may invite into a team only when it may write that team; a team
// that cannot be found cannot be written.
Task<Result<void>> check_can_invite_into(Call& call, std::string team_id, std::string_view caller) {
  const acl_check::Subject about{kTarget, "a team", "team", team_id};
  auto team = co_await acl_check::find_team(call.backends, team_id);
  if (!team) {
    // A team the store does not hold is refused as a Modify denial instead of being returned as
    // NotFound; any other lookup failure is passed on as the status.
    if (team.error().error_code() == grpc::StatusCode::NOT_FOUND)
      co_return acl_check::deny(acl_check::Access::Modify, caller, about);
    co_return fail(std::move(team.error()));
  }
  auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(*team), caller, about);
  co_return ok;
}

}  // namespace

std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Invite&, std::string_view,
                                            const store::v1::Invite*) {
  return {};
}

Task<Result<void>> check_write(Call& call, const crud::Writing<InviteFamily>& writing) {
  // An invite naming no team skips the team rule.
  if (!writing.record.has_team_id()) co_return Result<void>{};
  auto allowed = co_await check_can_invite_into(call, writing.record.team_id(), writing.caller);
  co_return allowed;
}

// ValidateInvite answers no problem without reading the request or a caller.
static Task<Result<user::v1::ValidateInviteResponse>> validate_rpc(Call&, const user::v1::ValidateInviteRequest&) {
  co_return user::v1::ValidateInviteResponse{};
}

// --- registration ------------------------------------------------------------------

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateInvite", &Kit::create<u::CreateInviteResponse, u::CreateInviteRequest>));
  rows.push_back(unary("DeleteInvite", &Kit::remove<u::DeleteInviteResponse, u::DeleteInviteRequest>));
  rows.push_back(unary("FindInvite", &Kit::find_one<u::FindInviteResponse, u::FindInviteRequest>));
  rows.push_back(unary("FindInvites", &Kit::find_many<u::FindInvitesResponse, u::FindInvitesRequest>));
  rows.push_back(unary("ValidateInvite", &validate_rpc));
}

}  // namespace zorvan::user_server::v1::invites
