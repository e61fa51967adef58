/*
 * Decides whether a caller may read or change a record by its owner, which is an account id or a
 * team id, looking teams up in the store, and logs each refusal before answering Permission
 * denied.
 */
#include "server/v1/acl_check.hpp"

#include <algorithm>

#include "backend/clients.hpp"
#include "common/consts.hpp"
#include "core/log.hpp"

namespace zorvan::user_server::v1::acl_check {

Result<store::v1::Team> find_team(const Backends& backends, const std::string& id) {
  store::v1::FindTeamRequest request;
  request.set_id(id);
  auto reply = backend::StoreClient(backends).find_team(request);
  if (!reply) return fail(std::move(reply.error()));
  // A reply without a team is answered as INTERNAL rather than treated as a missing team.
  if (!reply->has_team()) return fail(grpc::StatusCode::INTERNAL, "Team lookup answered without a team");
  return std::move(*reply->mutable_team());
}

// A writer is the owning account itself or, for a team-owned record, the team's owner account; a
// record with neither id has no writer.
Result<bool> can_write(const Backends& backends, const Owner& owner, std::string_view caller) {
  if (owner.account_id && *owner.account_id == caller) return true;
  if (!owner.team_id) return false;
  auto team = find_team(backends, *owner.team_id);
  if (!team) return fail(std::move(team.error()));
  return team->has_owner_account_id() && team->owner_account_id() == caller;
}

Result<bool> can_read(const Backends& backends, const Owner& owner, std::string_view caller) {
  if (caller == common::ADMIN_ACCOUNT_ID) return true;
  auto writer = can_write(backends, owner, caller);
  // A lookup failure or a yes returns as it is; only a plain no goes on. Example: for a team-owned
  // record, a member who is not the owner gets no from can_write, then is found among
  // member_account_ids here.
  if (!writer || *writer) return writer;
  if (!owner.team_id) return false;
  auto team = find_team(backends, *owner.team_id);
  if (!team) return fail(std::move(team.error()));
  const auto& members = team->member_account_ids();
  return std::find(members.begin(), members.end(), caller) != members.end();
}

std::unexpected<grpc::Status> deny(Access access, std::string_view caller, const Subject& subject) {
  std::string message = access == Access::Modify ? "Unauthorized attempt to modify " : "Unauthorized attempt to access ";
  message += subject.kind;
  // The log names the caller and, when the subject has an id key, the record id; the client sees
  // only Permission denied.
  if (subject.id_key.empty())
    log::warn(subject.target, message, {{"account", caller}});
  else
    log::warn(subject.target, message, {{"account", caller}, {subject.id_key, subject.id}});
  return fail(grpc::StatusCode::PERMISSION_DENIED, "Permission denied");
}

Result<void> check_can_write(const Backends& backends, const Owner& owner, std::string_view caller,
                             const Subject& subject) {
  auto allowed = can_write(backends, owner, caller);
  if (!allowed) return fail(std::move(allowed.error()));
  if (!*allowed) return deny(Access::Modify, caller, subject);
  return {};
}

Result<void> check_can_read(const Backends& backends, const Owner& owner, std::string_view caller,
                            const Subject& subject) {
  auto allowed = can_read(backends, owner, caller);
  if (!allowed) return fail(std::move(allowed.error()));
  if (!*allowed) return deny(Access::Read, caller, subject);
  return {};
}

}  // namespace zorvan::user_server::v1::acl_check
