#pragma once

// Rules every record family applies on its way to the store: who may be named
// as owner, which fields the server keeps for itself, and which related
// records a caller may see. A family calls these; it never restates them.
// The rules that ask the store are tasks; the records and caller text they
// take by reference or view must outlive the task.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/call.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"

namespace zorvan::user_server::v1::records {

// --- ids and audit fields ---------------------------------------------------
// Both rules run on the store record, the one form a family writes.

// Create: the id and the audit fields the client sent are dropped (the store
// assigns the id and the times), the creator is the caller.
template <class R>
void audit_create(R& record, std::string_view caller) {
  record.clear_id();
  if constexpr (requires { record.clear_created_at(); }) record.clear_created_at();
  if constexpr (requires { record.clear_updated_at(); }) record.clear_updated_at();
  if constexpr (requires { record.clear_deleted_at(); }) record.clear_deleted_at();
  if constexpr (requires { record.clear_updated_by_account_id(); }) record.clear_updated_by_account_id();
  if constexpr (requires { record.clear_deleted_by_account_id(); }) record.clear_deleted_by_account_id();
  record.set_created_by_account_id(std::string(caller));
}

// Update: `merged` (the stored record with the request's editable fields)
// keeps the stored id and audit fields whatever the merge copied; the updater
// is the caller.
template <class R>
void audit_update(R& merged, const R& stored, std::string_view caller) {
  merged.set_id(stored.id());
  if constexpr (requires { stored.has_created_at(); }) {
    if (stored.has_created_at()) *merged.mutable_created_at() = stored.created_at();
    else merged.clear_created_at();
  }
  if constexpr (requires { stored.has_updated_at(); }) {
    if (stored.has_updated_at()) *merged.mutable_updated_at() = stored.updated_at();
    else merged.clear_updated_at();
  }
  if constexpr (requires { stored.has_deleted_at(); }) {
    if (stored.has_deleted_at()) *merged.mutable_deleted_at() = stored.deleted_at();
    else merged.clear_deleted_at();
  }
  if constexpr (requires { stored.has_deleted_by_account_id(); }) {
    if (stored.has_deleted_by_account_id()) merged.set_deleted_by_account_id(stored.deleted_by_account_id());
    else merged.clear_deleted_by_account_id();
  }
  merged.set_created_by_account_id(stored.created_by_account_id());
  merged.set_updated_by_account_id(std::string(caller));
}

// --- owners -------------------------------------------------------------------

// Whether the record has an `owner` oneof, and whether it can hold a team.
template <class R>
constexpr bool has_owner = requires(const R& r) { r.has_owner_account_id(); };
template <class R>
constexpr bool has_owner_team = requires(const R& r) { r.has_owner_team_id(); };

// An owner oneof holding the empty string counts as unset.
template <class R>
void normalize_owner(R& record) {
  if (record.has_owner_account_id() && record.owner_account_id().empty()) record.clear_owner();
  if constexpr (has_owner_team<R>) {
    if (record.has_owner_team_id() && record.owner_team_id().empty()) record.clear_owner();
  }
}

// What the earlier records of one import request will have written, for the
// rules on its later records (nothing is written before every record is
// judged). An RPC has none.
struct Pending {
  // The teams the request creates: whether the caller owns or belongs to each.
  std::unordered_map<std::string, bool> teams;
  // The devices the request creates.
  std::uint32_t devices = 0;
  // The hardware addresses of the devices the request writes (by a key that
  // two spellings of one address share): the device's id, as the request
  // holds it.
  std::unordered_map<std::string, std::string_view> macs;
};

// Whether `caller` may name `team_id` as owner: the caller owns the team or
// is one of its members. A team that cannot be found cannot be named, unless
// the same import request creates it.
Task<Result<bool>> may_name_team(const Backends& backends, std::string team_id, std::string_view caller,
                                 const Pending* pending = nullptr);

// The owner a Create names must be the caller's own: an owner account other
// than the caller is refused; an owner team only when the caller owns it or
// belongs to it. Refusals are the access denial of `subject`. Run it after
// normalize_owner, before an unset owner defaults to the caller.
template <class R>
Task<Result<void>> check_owner_is_callers(const Backends& backends, const R& record, std::string_view caller,
                                          acl_check::Subject subject, const Pending* pending = nullptr) {
  if (record.has_owner_account_id() && record.owner_account_id() != caller)
    co_return acl_check::deny(acl_check::Access::Modify, caller, subject);
  if constexpr (has_owner_team<R>) {
    if (record.has_owner_team_id()) {
      auto allowed = co_await may_name_team(backends, record.owner_team_id(), caller, pending);
      if (!allowed) co_return fail(std::move(allowed.error()));
      if (!*allowed) co_return acl_check::deny(acl_check::Access::Modify, caller, subject);
    }
  }
  co_return {};
}

// On Update the owner rule applies only when the owner changes.
template <class R>
Task<Result<void>> check_changed_owner(const Backends& backends, const R& merged, const R& stored,
                                       std::string_view caller, acl_check::Subject subject,
                                       const Pending* pending = nullptr) {
  bool same = merged.owner_case() == stored.owner_case();
  if (same && merged.has_owner_account_id()) same = merged.owner_account_id() == stored.owner_account_id();
  if constexpr (has_owner_team<R>) {
    if (same && merged.has_owner_team_id()) same = merged.owner_team_id() == stored.owner_team_id();
  }
  if (same) co_return {};
  auto checked = co_await check_owner_is_callers(backends, merged, caller, subject, pending);
  co_return checked;
}

// An unset owner becomes the caller's account.
template <class R>
void default_owner(R& record, std::string_view caller) {
  bool unset = !record.has_owner_account_id();
  if constexpr (has_owner_team<R>) unset = unset && !record.has_owner_team_id();
  if (unset) record.set_owner_account_id(std::string(caller));
}

// --- related records ------------------------------------------------------------

// The owner of a stored record by its kind: the owner oneof where the record
// has one, else its creator.
template <class R>
acl_check::Owner owner_for_read(const R& record) {
  if constexpr (has_owner<R>) return acl_check::owner_of(record);
  else return acl_check::created_by(record);
}

// Whether the caller may read a related record; a record the caller cannot
// read is treated as absent. A failure of the rule (a team that cannot be
// looked up) is its status.
// (Not a coroutine itself: the rule's task holds its own copy of the owner.)
template <class R>
Task<Result<bool>> readable(const Backends& backends, const R& record, std::string_view caller) {
  return acl_check::can_read(backends, owner_for_read(record), caller);
}

// Related records returned after a change, without those the caller cannot
// read; like a list, it leaves out a record whose check fails in any way.
template <class R>
Task<std::vector<R>> readable_only(const Backends& backends, std::vector<R> records, std::string_view caller) {
  std::vector<R> kept;
  for (auto& record : records) {
    auto allowed = co_await readable(backends, record, caller);
    if (allowed && *allowed) kept.push_back(std::move(record));
  }
  co_return kept;
}

// The records of a list (related records a store reply carries) that the
// caller may read, converted to the user form and added to `out`.
template <class Stored, class Out, class Convert>
Task<void> add_readable(const Backends& backends, std::vector<Stored> listed, std::string_view caller, Out& out,
                        Convert convert) {
  auto kept = co_await readable_only(backends, std::move(listed), caller);
  for (const Stored& record : kept) *out.Add() = convert(record);
}

// A repeated field as a vector of its values.
template <class List>
auto as_vector(const List& list) {
  return std::vector<typename List::value_type>(list.begin(), list.end());
}

}  // namespace zorvan::user_server::v1::records
