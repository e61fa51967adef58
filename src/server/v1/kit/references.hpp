#pragma once

// Records that a request names by id (a HAT's device, a lambda's run-at
// devices, a chassis's parent): whether the caller may use them. A reference
// the store does not hold and one the caller may not read are the same to the
// caller: missing. A family calls these; it never restates them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/call.hpp"
#include "core/concurrently.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "zorvan/store/v1/device.pb.h"

namespace zorvan::user_server::v1::references {

// What a looked-up reference is to the caller.
enum class Held { missing, unreadable, readable };

// Judges a looked-up reference: missing on the store's NotFound, unreadable
// when the caller may not read it. Any other failure, of the lookup or of the
// read rule, is logged at error level under `target` as `what` and is the result.
template <class R>
Task<Result<Held>> held(Call& call, const Result<R>& found, std::string_view caller, std::string_view target,
                        std::string_view what) {
  if (!found && found.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return Held::missing;
  grpc::Status failure;
  if (found) {
    auto allowed = co_await records::readable(call.backends, *found, caller);
    if (allowed) co_return *allowed ? Held::readable : Held::unreadable;
    failure = std::move(allowed.error());
  } else {
    failure = found.error();
  }
  log::error(target, what, {{"err", display(failure)}});
  co_return fail(std::move(failure));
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

}  // namespace zorvan::user_server::v1::references
