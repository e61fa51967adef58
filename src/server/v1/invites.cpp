/*
 * Implements the Invite RPCs by handing create, remove, find_one and find_many to the generic
 * crud::Kit over InviteFamily, with validate and check_write as the invite-specific hooks.
 * check_write adds the only extra rule: an invite that names a team may be written only by a
 * caller who may write that team. validate accepts every invite, and validate_rpc answers an empty
 * response.
 */
#include "server/v1/invites.hpp"

#include <string>

#include "server/v1/crud.hpp"

namespace zorvan::user_server::v1::invites {

namespace {

using Kit = crud::Kit<InviteFamily>;

// The caller may invite into a team only when it may write that team; a team
// that cannot be found cannot be written.
Task<Result<void>> check_can_invite_into(Call& call, std::string team_id, std::string_view caller) {
  // The subject carries the team id, so a denial logs it under the key "team".
  const acl_check::Subject about{kTarget, "a team", "team", team_id};
  auto team = co_await acl_check::find_team(call.backends, team_id);
  if (!team) {
    // A team that cannot be found is answered as a logged PermissionDenied, not NotFound; any
    // other lookup failure passes its status unchanged.
    if (team.error().error_code() == grpc::StatusCode::NOT_FOUND)
      co_return acl_check::deny(acl_check::Access::Modify, caller, about);
    co_return fail(std::move(team.error()));
  }
  // Ownership comes from the team as found, and check_can_write logs and denies when the write
  // rule says no.
  auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(*team), caller, about);
  co_return ok;
}

}  // namespace

std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Invite&, std::string_view,
                                            const store::v1::Invite*) {
  return {};
}

Task<Result<void>> check_write(Call& call, const crud::Writing<InviteFamily>& writing) {
  // An invite without a team needs no extra check.
  if (!writing.record.has_team_id()) co_return Result<void>{};
  auto allowed = co_await check_can_invite_into(call, writing.record.team_id(), writing.caller);
  co_return allowed;
}

Task<Result<user::v1::CreateInviteResponse>> create(Call& call, const user::v1::CreateInviteRequest& request) {
  return Kit::create<user::v1::CreateInviteResponse>(call, request);
}

Task<Result<user::v1::DeleteInviteResponse>> remove(Call& call, const user::v1::DeleteInviteRequest& request) {
  return Kit::remove<user::v1::DeleteInviteResponse>(call, request);
}

Task<Result<user::v1::FindInviteResponse>> find_one(Call& call, const user::v1::FindInviteRequest& request) {
  return Kit::find_one<user::v1::FindInviteResponse>(call, request);
}

Task<Result<user::v1::FindInvitesResponse>> find_many(Call& call, const user::v1::FindInvitesRequest& request) {
  return Kit::find_many<user::v1::FindInvitesResponse>(call, request);
}

Task<Result<user::v1::ValidateInviteResponse>> validate_rpc(Call&, const user::v1::ValidateInviteRequest&) {
  co_return user::v1::ValidateInviteResponse{};
}

}  // namespace zorvan::user_server::v1::invites
