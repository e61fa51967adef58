#pragma once

// Records that a request names by id (a HAT's device, a lambda's run-at
// devices, a chassis's parent): whether the caller may use them. A reference
// the store does not hold and one the caller may not read are the same to the
// caller: missing; but where a write may name a record written later (a
// chassis's facility, a facility's chassis, a device's HAT, service instances
// and endpoints, an instance's SSH keys), only one the caller may not read is
// refused (`held`, `unreadable_among`). A family calls these; it never
// restates them.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/call.hpp"
#include "core/concurrently.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/endpoint.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server::v1::references {

// What a looked-up reference is to the caller.
enum class Held { missing, unreadable, readable };

// Judges a looked-up reference: missing on the store's NotFound, unreadable
// when the caller may not read it. Any other failure, of the lookup or of the
// read rule, is the result, unlogged (see `held`).
template <class R>
Task<Result<Held>> judge(Call& call, const Result<R>& found, std::string_view caller) {
  if (!found) {
    if (found.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return Held::missing;
    co_return fail(found.error());
  }
  ZV_TRY(allowed, records::readable(call.backends, *found, caller));
  co_return allowed ? Held::readable : Held::unreadable;
}

// `judge`, with a failure logged at error level under `target` as `what`.
template <class R>
Task<Result<Held>> held(Call& call, const Result<R>& found, std::string_view caller, std::string_view target,
                        std::string_view what) {
  auto judged = co_await judge(call, found, caller);
  if (!judged) log::error(target, what, {{"err", display(judged.error())}});
  co_return judged;
}

// A looked-up reference as the caller may use it: the record when the store
// holds it and the caller may read it; absent on the store's NotFound or when
// the caller may not read it (see `held`).
template <class R>
Task<Result<std::optional<R>>> readable(Call& call, Result<R> found, std::string_view caller, std::string_view target,
                                        std::string_view what) {
  ZV_TRY(judged, held(call, found, caller, target, what));
  if (judged != Held::readable) co_return std::nullopt;
  co_return std::optional<R>(std::move(*found));
}

// Whether the store holds the record `id` names, for kinds without a read
// rule (catalogue records, files, tags, services, plans, accounts): the
// store's NotFound is false; any other failure is logged at error level under
// `target` as `what` (key `err`) and is the result.
template <const auto& Find>
Task<Result<bool>> exists(Call& call, std::string id, std::string_view target, std::string_view what) {
  backend::request_of<Find> request;
  request.set_id(std::move(id));
  auto found = co_await backend::ask<Find>(call.backends, request);
  if (found) co_return true;
  if (found.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return false;
  log::error(target, what, {{"err", display(found.error())}});
  co_return fail(std::move(found.error()));
}

// How many look-ups of one list run at once.
inline constexpr std::size_t kLookupsAtOnce = 8;

// Whether the store holds the record each id of `ids` names (see `exists`),
// in the order of `ids`, looked up a few at a time. A failure other than
// NotFound is logged once, as by `exists`, and is the result; no look-up
// starts after it.
template <const auto& Find, class Ids>
Task<Result<std::vector<bool>>> exist_each(Call& call, const Ids& ids, std::string_view target, std::string_view what) {
  std::vector<bool> held(ids.size());
  std::optional<grpc::Status> failure;
  co_await concurrently(ids.size(), kLookupsAtOnce, [&](std::size_t i) -> Task<void> {
    if (failure) co_return;
    backend::request_of<Find> request;
    request.set_id(std::string(ids[i]));
    auto found = co_await backend::ask<Find>(call.backends, request);
    if (found) held[i] = true;
    else if (found.error().error_code() != grpc::StatusCode::NOT_FOUND && !failure) failure.emplace(std::move(found.error()));
  });
  if (failure) {
    log::error(target, what, {{"err", display(*failure)}});
    co_return fail(std::move(*failure));
  }
  co_return held;
}

// How many ids one list of references may name. Each id of a list is
// looked up, so a record naming more is refused before any look-up, with
// the family's text naming this limit (see `refuse_too_long`).
inline constexpr int kMaxListed = 1000;

// The refusal of a list naming more than kMaxListed ids: `text`, the family's
// sentence naming the limit ("A chassis may list at most 1000 child
// chassis"), added to `errors`; nothing for a shorter list. Whether it was
// added: the family then answers before any look-up. A size comparison.
template <class Ids>
bool refuse_too_long(const Ids& ids, std::string_view text, std::vector<user::v1::ErrorObject>& errors) {
  if (static_cast<std::ptrdiff_t>(ids.size()) <= kMaxListed) return false;
  errors.push_back(validation_errors::error(text));
  return true;
}

// What each entry of `ids` is to the caller (see `judge`), in the order of
// `ids`, each looked up by `Find` (a family's `find_stored`, `find_device`),
// a few at a time. A failure other than NotFound, of a look-up or of the read
// rule, is the result (the first in list order), logged once under `target`
// as `what`; no look-up starts after one is seen. The family bounds `ids`
// first (kMaxListed).
template <auto Find, class Ids>
Task<Result<std::vector<Held>>> held_each(Call& call, const Ids& ids, std::string_view caller,
                                          std::string_view target, std::string_view what) {
  std::vector<Held> held(ids.size(), Held::missing);
  std::size_t failed_at = ids.size();
  grpc::Status failure;
  co_await concurrently(ids.size(), kLookupsAtOnce, [&](std::size_t i) -> Task<void> {
    if (failed_at < ids.size()) co_return;
    auto found = co_await Find(call, std::string(ids[i]));
    auto judged = co_await judge(call, found, caller);
    if (judged) {
      held[i] = *judged;
    } else if (i < failed_at) {
      failed_at = i;
      failure = std::move(judged.error());
    }
  });
  if (failed_at < ids.size()) {
    log::error(target, what, {{"err", display(failure)}});
    co_return fail(std::move(failure));
  }
  co_return held;
}

// How many entries of `ids` name a record that the store holds and the caller
// may not read (entries naming one record count once each), for a write that
// stores them. Only the new ids are judged: those of `known` (the list as
// stored, on an update; null otherwise) stand as they are, so that a record
// whose reference the caller may no longer read can still be changed
// otherwise. Each new id is looked up once, by `Find` (a family's
// `find_stored`), a few at a time; one the store does not hold counts for
// nothing. A failure other than NotFound, of a look-up or of the read rule,
// is logged once under `target` as `what` and is the result; no look-up
// starts after it. The family bounds `ids` first (kMaxListed).
template <auto Find, class Ids>
Task<Result<std::size_t>> unreadable_among(Call& call, const Ids& ids, const std::type_identity_t<Ids>* known,
                                           std::string_view caller, std::string_view target, std::string_view what) {
  // Nothing new, as an update that leaves the list alone: nothing to judge.
  if (ids.empty() || (known != nullptr && std::equal(ids.begin(), ids.end(), known->begin(), known->end())))
    co_return std::size_t{0};
  std::unordered_set<std::string_view> seen;
  if (known != nullptr) seen.insert(known->begin(), known->end());
  std::vector<std::string_view> asked;
  for (const auto& id : ids) {
    if (seen.insert(id).second) asked.push_back(id);
  }
  std::vector<bool> refused(asked.size());
  std::optional<grpc::Status> failure;
  co_await concurrently(asked.size(), kLookupsAtOnce, [&](std::size_t i) -> Task<void> {
    if (failure) co_return;
    auto found = co_await Find(call, std::string(asked[i]));
    auto judged = co_await judge(call, found, caller);
    if (judged) refused[i] = *judged == Held::unreadable;
    else if (!failure) failure.emplace(std::move(judged.error()));
  });
  if (failure) {
    log::error(target, what, {{"err", display(*failure)}});
    co_return fail(std::move(*failure));
  }
  std::unordered_set<std::string_view> unreadable;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (refused[i]) unreadable.insert(asked[i]);
  }
  if (unreadable.empty()) co_return std::size_t{0};
  std::size_t count = 0;
  for (const auto& id : ids) count += unreadable.contains(id) ? 1 : 0;
  co_return count;
}

// The stored endpoint with that id; the store's NotFound passes unchanged, a
// reply without an endpoint is Internal "Store answered without an endpoint".
Task<Result<store::v1::Endpoint>> find_endpoint(Call& call, std::string id);

// The stored device with that id; the store's NotFound passes unchanged, a
// reply without a device is Internal "Store answered without a device".
Task<Result<store::v1::Device>> find_device(Call& call, std::string id);

// The device `id` names, read as a reference (see `readable`).
Task<Result<std::optional<store::v1::Device>>> readable_device(Call& call, std::string id, std::string_view caller,
                                                               std::string_view target, std::string_view what);

// A device the request would change or run on: the caller must be able to
// write it. Absent when missing or unreadable (the family reports it as an
// invalid reference); a device the caller may read but not write is the
// denial "Unauthorized attempt to modify a device" under `target` and
// PermissionDenied "Permission denied".
Task<Result<std::optional<store::v1::Device>>> writable_device(Call& call, std::string id, std::string_view caller,
                                                               std::string_view target, std::string_view what);

// A device that a write names, checked where validation ran apart from the
// write (the import, whose validation problems do not stop it): a device the
// store holds must be writable by the caller, whether or not the caller may
// read it (the denial of writable_device); one the store does not hold, or an
// empty id, is left to validation. A failing lookup is logged as `what`.
Task<Result<void>> check_device_writable_if_held(Call& call, std::string id, std::string_view caller,
                                                 std::string_view target, std::string_view what);

// Whether the caller may write each device `ids` names, in the order of
// `ids`, judged as by `writable_device` a few at a time: false for one the
// store does not hold or the caller may not read. The first problem in list
// order ends it: a failing look-up or read rule (logged once under `target`
// as `what`), a failing write rule (its status, unlogged) or a device the
// caller may read but not write (the denial of `writable_device`); no look-up
// starts after one is seen. The family bounds `ids` first (kMaxListed).
template <class Ids>
Task<Result<std::vector<bool>>> writable_each(Call& call, const Ids& ids, std::string_view caller,
                                              std::string_view target, std::string_view what) {
  std::vector<bool> writable(ids.size());
  std::size_t ended_at = ids.size();  // the first problem's index
  std::optional<grpc::Status> failure;  // its status; none: the denial
  bool logged = false;                  // whether the failure is logged as `what`
  const auto end_at = [&](std::size_t i, std::optional<grpc::Status> status, bool log_it) {
    if (i >= ended_at) return;
    ended_at = i;
    failure = std::move(status);
    logged = log_it;
  };
  co_await concurrently(ids.size(), kLookupsAtOnce, [&](std::size_t i) -> Task<void> {
    if (ended_at < ids.size()) co_return;
    auto found = co_await find_device(call, std::string(ids[i]));
    auto judged = co_await judge(call, found, caller);
    if (!judged) {
      end_at(i, std::move(judged.error()), true);
    } else if (*judged == Held::readable) {
      auto allowed = co_await acl_check::can_write(call.backends, acl_check::owner_of(*found), caller);
      if (!allowed) end_at(i, std::move(allowed.error()), false);
      else if (!*allowed) end_at(i, std::nullopt, false);
      else writable[i] = true;
    }
  });
  if (ended_at < ids.size()) {
    if (!failure)
      co_return acl_check::deny(acl_check::Access::Modify, caller,
                                acl_check::Subject{target, "a device", "device", std::string_view(ids[ended_at])});
    if (logged) log::error(target, what, {{"err", display(*failure)}});
    co_return fail(std::move(*failure));
  }
  co_return writable;
}

}  // namespace zorvan::user_server::v1::references
