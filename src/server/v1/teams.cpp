#include "server/v1/teams.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "backend/clients.hpp"
#include "core/log.hpp"
#include "server/v1/acl_check.hpp"
#include "server/v1/authorize.hpp"
#include "server/v1/records.hpp"
#include "server/v1/store_serde/team.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::teams {

namespace {

namespace serde = store_serde::team;
using user::v1::ErrorObject;

acl_check::Subject subject(const std::string& id) { return {kTarget, "a team", "team", id}; }

// The team's owner account for the rules: the owner when set (even empty),
// else the creator. A team never has an owning team.
acl_check::Owner owner_account(const user::v1::Team& team) {
  return acl_check::Owner{acl_check::owner_of(team).account_id, std::nullopt};
}

enum class Lookup { Found, Missing };

// One account lookup of the validation; a status other than NotFound is
// logged under `what` and returned.
Task<Result<Lookup>> look_up_account(backend::StoreClient& store, const std::string& id, std::string_view what) {
  store::v1::FindAccountRequest request;
  request.set_id(id);
  auto reply = co_await store.find_account(request);
  if (reply) co_return Lookup::Found;
  if (reply.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return Lookup::Missing;
  log::error(kTarget, what, {{"err", display(reply.error())}});
  co_return fail(std::move(reply.error()));
}

// Validation as Create and Update run it: errors become one status, logged.
Task<Result<void>> check_valid(Call& call, const user::v1::Team& team,
                               std::optional<std::string_view> staying_owner = std::nullopt) {
  auto errors = co_await validate(call, team, staying_owner);
  if (!errors) co_return fail(std::move(errors.error()));
  co_return validation_errors::reject(*errors, kTarget, "team");
}

// The stored team with that id; a reply without a team is an error.
Task<Result<store::v1::Team>> find_stored(backend::StoreClient& store, const std::string& id) {
  store::v1::FindTeamRequest request;
  request.set_id(id);
  auto reply = co_await store.find_team(request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->has_team()) co_return fail(grpc::StatusCode::INTERNAL, "Store answered without a team");
  co_return std::move(*reply->mutable_team());
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Team& team,
                                                std::optional<std::string_view> staying_owner) {
  std::vector<ErrorObject> errors;
  backend::StoreClient store(call.backends);
  if (team.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  const std::string owner = team.has_owner_account_id() ? team.owner_account_id() : std::string();
  const auto& members = team.member_account_ids();
  if (owner.empty()) {
    errors.push_back(validation_errors::error("An owner is required"));
  } else {
    auto found = co_await look_up_account(store, owner, "Failure looking up owner user");
    if (!found) co_return fail(std::move(found.error()));
    if (*found == Lookup::Missing) errors.push_back(validation_errors::error("Referenced owner user must be valid"));
  }
  // The owner that must be a member is the one the team will have.
  const std::string member_owner = staying_owner ? std::string(*staying_owner) : owner;
  if (!member_owner.empty() && std::find(members.begin(), members.end(), member_owner) == members.end())
    errors.push_back(validation_errors::error("Owner must also be a member"));
  for (const std::string& member : members) {
    auto found = co_await look_up_account(store, member, "Failure looking up member user");
    if (!found) co_return fail(std::move(found.error()));
    if (*found == Lookup::Missing) errors.push_back(validation_errors::error("Referenced member user must be valid"));
  }
  co_return errors;
}

Task<Result<void>> check_can_write(Call& call, const user::v1::Team& team, std::string_view caller) {
  const acl_check::Owner owner = owner_account(team);
  auto ok = co_await acl_check::check_can_write(call.backends, owner, caller, subject(team.id()));
  co_return ok;
}

Task<Result<void>> check_can_read(Call& call, const user::v1::Team& team, std::string_view caller) {
  const acl_check::Owner owner = owner_account(team);
  auto ok = co_await acl_check::check_can_read(call.backends, owner, caller, subject(team.id()));
  co_return ok;
}

Task<Result<user::v1::CreateTeamResponse>> create(Call& call, const user::v1::CreateTeamRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_team()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing team");
  user::v1::Team team = request.team();
  auto valid = co_await check_valid(call, team);
  if (!valid) co_return fail(std::move(valid.error()));
  // Only the caller may be named as the new team's owner.
  const acl_check::Subject who{kTarget, "a team"};
  auto ok = co_await records::check_owner_is_callers(call.backends, team, *caller, who);
  if (!ok) co_return fail(std::move(ok.error()));
  records::prepare_new(team, *caller);

  store::v1::CreateTeamRequest create;
  *create.mutable_team() = serde::to_store(std::move(team));
  auto reply = co_await backend::StoreClient(call.backends).create_team(create);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::CreateTeamResponse response;
  if (reply->has_team()) *response.mutable_team() = serde::to_user(std::move(*reply->mutable_team()));
  co_return response;
}

Task<Result<user::v1::UpdateTeamResponse>> update(Call& call, const user::v1::UpdateTeamRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_team()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing team");
  backend::StoreClient store(call.backends);
  auto stored = co_await find_stored(store, request.team().id());
  if (!stored) co_return fail(std::move(stored.error()));
  const user::v1::Team stored_user = serde::to_user(*stored);

  // The owner is never taken from the request, so for a caller who may write
  // the team the owner that must be a member is the stored one. Anyone else
  // gets the request checked as sent, which tells nothing about the stored team.
  const acl_check::Owner stored_owner = owner_account(stored_user);
  auto writer = co_await acl_check::can_write(call.backends, stored_owner, *caller);
  if (!writer) co_return fail(std::move(writer.error()));
  std::optional<std::string_view> staying_owner;
  if (*writer) staying_owner = *stored_owner.account_id;
  auto valid = co_await check_valid(call, request.team(), staying_owner);
  if (!valid) co_return fail(std::move(valid.error()));
  auto ok = co_await check_can_write(call, stored_user, *caller);
  if (!ok) co_return fail(std::move(ok.error()));

  serde::assign_from_user_pb(*stored, request.team());
  records::stamp_update(*stored, *caller);
  store::v1::UpdateTeamRequest write;
  *write.mutable_team() = std::move(*stored);
  auto reply = co_await store.update_team(write);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::UpdateTeamResponse response;
  if (reply->has_team()) *response.mutable_team() = serde::to_user(std::move(*reply->mutable_team()));
  co_return response;
}

Task<Result<user::v1::DeleteTeamResponse>> remove(Call& call, const user::v1::DeleteTeamRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  backend::StoreClient store(call.backends);
  auto stored = co_await find_stored(store, request.id());
  if (!stored) co_return fail(std::move(stored.error()));
  const user::v1::Team stored_user = serde::to_user(std::move(*stored));
  auto ok = co_await check_can_write(call, stored_user, *caller);
  if (!ok) co_return fail(std::move(ok.error()));
  store::v1::DeleteTeamRequest remove;
  remove.set_id(request.id());
  auto reply = co_await store.delete_team(remove);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return user::v1::DeleteTeamResponse{};
}

Task<Result<user::v1::FindTeamResponse>> find_one(Call& call, const user::v1::FindTeamRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  backend::StoreClient store(call.backends);
  auto stored = co_await find_stored(store, request.id());
  if (!stored) co_return fail(std::move(stored.error()));
  user::v1::FindTeamResponse response;
  *response.mutable_team() = serde::to_user(std::move(*stored));
  auto ok = co_await check_can_read(call, response.team(), *caller);
  if (!ok) co_return fail(std::move(ok.error()));
  co_return response;
}

Task<Result<user::v1::FindTeamsResponse>> find_many(Call& call, const user::v1::FindTeamsRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  store::v1::FindTeamsRequest query;
  if (request.has_filter()) {
    store::v1::TeamFilter filter = serde::filter_to_store(request.filter());
    if (filter.has_owner_account_id() && filter.owner_account_id() == "me") filter.set_owner_account_id(*caller);
    *query.mutable_filter() = std::move(filter);
  }
  auto reply = co_await backend::StoreClient(call.backends).find_teams(query);
  if (!reply) co_return fail(std::move(reply.error()));
  user::v1::FindTeamsResponse response;
  for (store::v1::Team& stored : *reply->mutable_teams()) {
    user::v1::Team team = serde::to_user(std::move(stored));
    // A team the caller may not read is left out (the check logs the denial).
    auto readable = co_await check_can_read(call, team, *caller);
    if (readable) *response.add_teams() = std::move(team);
  }
  co_return response;
}

Task<Result<user::v1::ValidateTeamResponse>> validate_rpc(Call& call, const user::v1::ValidateTeamRequest& request) {
  if (!request.has_team()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing team");
  auto errors = co_await validate(call, request.team());
  if (!errors) co_return fail(std::move(errors.error()));
  user::v1::ValidateTeamResponse response;
  for (auto& error : *errors) *response.add_errors() = std::move(error);
  co_return response;
}

}  // namespace zorvan::user_server::v1::teams
