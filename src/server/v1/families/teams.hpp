#pragma once

// The team RPCs. A team is read by its owner account (its creator when the
// owner is unset) and the built-in administrator, and written only by that
// owner account; membership gives no rights over the team itself.

#include <string_view>
#include <vector>

#include "backend/store_rpc/team.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/store_serde/team.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::teams {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::teams";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The team rules: a name; at most references::kMaxListed members ("A team may
// list at most 1000 members"), answered before any look-up; an owner that is an
// existing account and is among the members, and members that are existing
// accounts (one FindAccount per lookup, the members a few at a time, reported
// in list order). A store failure other than NotFound is the result. On an
// update (`stored` set) by a caller who may write the team, the owner that must
// be a member is the stored one, the one the team keeps; otherwise the team's
// own.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Team& team,
                                                          std::string_view caller, const store::v1::Team* stored);

// A team an import request creates: whether the caller owns it or belongs
// to it decides whether later records of the request may name it as owner.
void pend(records::Pending& pending, const store::v1::Team& team, std::string_view caller);

// The family description (server/v1/kit/crud.hpp). A team's owner oneof holds
// only an account; Update never takes the owner from the request.
struct TeamFamily {
  using User = user::v1::Team;
  using Stored = store::v1::Team;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a team";
  static constexpr std::string_view noun = "team";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::Team>;
  static constexpr const auto& find = store_rpc::find_team;
  static constexpr const auto& find_many = store_rpc::find_teams;
  static constexpr const auto& create = store_rpc::create_team;
  static constexpr const auto& update = store_rpc::update_team;
  static constexpr const auto& remove = store_rpc::delete_team;
  static const auto& record(const auto& message) { return message.team(); }
  static auto* mutable_record(auto& message) { return message.mutable_team(); }
  static bool has_record(const auto& message) { return message.has_team(); }
  static auto* mutable_records(auto& message) { return message.mutable_teams(); }
  static constexpr auto to_store = &store_serde::team::to_store;
  static constexpr auto to_user = &store_serde::team::to_user;
  static constexpr auto filter_to_store = &store_serde::team::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::team::assign_from_user_pb;
  static constexpr auto validate = &teams::validate;
  static constexpr auto pend = &teams::pend;
};

}  // namespace zorvan::user_server::v1::teams
