/*
 * Access rules over an owner, which may name an account, a team, or both. can_write passes when
 * the caller is the owning account or the owner account of the owning team. can_read also admits
 * the built-in administrator and members of the owning team. The check_ variants turn a false
 * answer into a logged PermissionDenied through deny, and find_team is the team lookup they share.
 */
#include "server/v1/kit/acl_check.hpp"

#include <algorithm>

#include "backend/store_rpc/team.hpp"
#include "common/consts.hpp"
#include "core/log.hpp"

namespace zorvan::user_server::v1::acl_check {
namespace {

// A rule's answer as a check: false is the denial, a status passes unchanged.
Result<void> judge(Result<bool> allowed, Access access, std::string_view caller, const Subject& subject) {
  if (!allowed) return fail(std::move(allowed.error()));
  if (!*allowed) return deny(access, caller, subject);
  return {};
}

}  // namespace

Task<Result<store::v1::Team>> find_team(const Backends& backends, std::string id) {
  store::v1::FindTeamRequest request;
  request.set_id(std::move(id));
  auto reply = co_await backend::ask<store_rpc::find_team>(backends, request);
  if (!reply) co_return fail(std::move(reply.error()));
  // A successful reply without a team is turned into an internal error, so a successful find_team
  // always yields a team.
  if (!reply->has_team()) co_return fail(grpc::StatusCode::INTERNAL, "Team lookup answered without a team");
  co_return std::move(*reply->mutable_team());
}

Task<Result<bool>> can_write(const Backends& backends, Owner owner, std::string_view caller) {
  // Example: with owner {account "a", team "t"}, caller "a" passes without a lookup; caller "b"
  // reads team "t" and passes only when its owner account is "b".
  if (owner.account_id && *owner.account_id == caller) co_return true;
  if (!owner.team_id) co_return false;
  auto team = co_await find_team(backends, *owner.team_id);
  if (!team) co_return fail(std::move(team.error()));
  co_return team->has_owner_account_id() && team->owner_account_id() == caller;
}

Task<Result<bool>> can_read(const Backends& backends, Owner owner, std::string_view caller) {
  // The administrator may read everything, without any lookup.
  if (caller == common::ADMIN_ACCOUNT_ID) co_return true;
  auto writer = co_await can_write(backends, owner, caller);
  // A failure or a yes from the write rule returns at once. Only a plain no goes on to the
  // membership check, which reads the team a second time.
  if (!writer || *writer) co_return writer;
  if (!owner.team_id) co_return false;
  auto team = co_await find_team(backends, *owner.team_id);
  if (!team) co_return fail(std::move(team.error()));
  const auto& members = team->member_account_ids();
  co_return std::find(members.begin(), members.end(), caller) != members.end();
}

std::unexpected<grpc::Status> deny(Access access, std::string_view caller, const Subject& subject) {
  std::string message = access == Access::Modify ? "Unauthorized attempt to modify " : "Unauthorized attempt to access ";
  message += subject.kind;
  // The id field is logged only when the subject names a key.
  if (subject.id_key.empty())
    log::warn(subject.target, message, {{"account", caller}});
  else
    log::warn(subject.target, message, {{"account", caller}, {subject.id_key, subject.id}});
  // The reply text stays generic; the kind and id go only to the log.
  return fail(grpc::StatusCode::PERMISSION_DENIED, "Permission denied");
}

Task<Result<void>> check_can_write(const Backends& backends, Owner owner, std::string_view caller, Subject subject) {
  auto allowed = co_await can_write(backends, std::move(owner), caller);
  co_return judge(std::move(allowed), Access::Modify, caller, subject);
}

Task<Result<void>> check_can_read(const Backends& backends, Owner owner, std::string_view caller, Subject subject) {
  auto allowed = co_await can_read(backends, std::move(owner), caller);
  co_return judge(std::move(allowed), Access::Read, caller, subject);
}

}  // namespace zorvan::user_server::v1::acl_check
