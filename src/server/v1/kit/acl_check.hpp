#pragma once

// Read and write rules on owned records.
//
// A record has an owner account and may belong to a team. The rules compare
// the caller with the owner account, the owning team's owner and the team's
// members; `can_read` also lets the built-in administrator read everything.
// Roles play no part. The rules log nothing; the check_* functions add the
// denial every record family answers with.
//
// The rules are tasks: they suspend on the store and resume on the call's
// thread. Typical use in an Update or Delete handler, on the record as stored:
//
//   auto caller = v1::authorize::authorize(call);           // Result<std::string>
//   ...fetch `stored`...
//   auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(stored), *caller,
//                                                 acl_check::Subject{kTarget, "a device", "device", stored.id()});
//   if (!ok) co_return fail(ok.error());
//
// `backends`, the caller text and what a Subject views must outlive the task;
// the owner is copied in. List handlers run check_can_read on each record in
// the store's order and leave out every record whose check fails, whatever
// the status.

#include <optional>
#include <string>
#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/store/v1/team.pb.h"

namespace zorvan::user_server::v1::acl_check {

// Who owns a record. Ids compare as exact bytes; the empty id is an ordinary id.
struct Owner {
  std::optional<std::string> account_id;
  std::optional<std::string> team_id;
};

// True when the caller is the owner account, or the owner of the owning team
// (one FindTeam call). A failed team lookup, or a reply without a team, is the
// result as a status.
Task<Result<bool>> can_write(const Backends& backends, Owner owner, std::string_view caller);

// True for the built-in administrator (no store call), for whoever passes
// can_write, and for the members of the owning team (a second FindTeam call).
Task<Result<bool>> can_read(const Backends& backends, Owner owner, std::string_view caller);

// The stored team with that id (FindTeam); a reply without a team is an error.
Task<Result<store::v1::Team>> find_team(const Backends& backends, std::string id);

// What a denial names in its warning record.
struct Subject {
  std::string_view target;       // the family's module path, the log target
  std::string_view kind;         // the record kind with its article: "a device", "an account"
  std::string_view id_key = {};  // log key of the record id ("device"); empty: no id is logged
  std::string_view id = {};      // the stored record's id
};

// Runs the rule. A false answer logs at warn level
//   "Unauthorized attempt to modify a device" account=<caller> device=<id>
// ("... to access ..." for reads) and gives PermissionDenied "Permission denied".
// A status of the rule passes unchanged, without a log record.
Task<Result<void>> check_can_write(const Backends& backends, Owner owner, std::string_view caller, Subject subject);
Task<Result<void>> check_can_read(const Backends& backends, Owner owner, std::string_view caller, Subject subject);

// The denial on its own: the warning above and the PermissionDenied status.
enum class Access { Modify, Read };
std::unexpected<grpc::Status> deny(Access access, std::string_view caller, const Subject& subject);

// Owner of a record with an `owner` oneof (facilities, chassis, devices,
// lambdas, lambda trigger types; teams and service instance reads too): the
// oneof's account when it holds one, else the creator; the oneof's team when
// it holds one.
template <class Record>
Owner owner_of(const Record& record) {
  Owner owner;
  owner.account_id = record.has_owner_account_id() ? record.owner_account_id() : record.created_by_account_id();
  if constexpr (requires { record.has_owner_team_id(); }) {
    if (record.has_owner_team_id()) owner.team_id = record.owner_team_id();
  }
  return owner;
}

// Owner of a record that belongs to its creator (every other kind).
template <class Record>
Owner created_by(const Record& record) {
  return Owner{record.created_by_account_id(), std::nullopt};
}

}  // namespace zorvan::user_server::v1::acl_check
