#pragma once

// The record import step, written once for every kind of the bulk import.
// A kind is a row beside its family's module (`struct Import :
// bulk_import::Row<RoleFamily>`, registered as the family's `import_kind()`):
// its family (server/v1/kit/crud.hpp) and what sets the kind apart, read here
// through optional hooks:
//
//   using Family = roles::RoleFamily;  // store calls, record fields, rules
//   using User, Stored;                // the family's records
//   static constexpr std::string_view target;  // "zorvan_user_server::v1::import::roles"
//   static constexpr std::string_view word;    // "role": "Created role ..."
//   records(request), ids(adds|updates|deletes), errors(validation_errors)
//   static constexpr auto validate;    // the family's Validate handler
//   static constexpr auto same, assign;  // the family's import test and copy
//   Optional:
//   validate_request(request, record)  // a Validate request with more than the record
//   logged(record)                     // the values of the log lines (default: id and name)
//   admit(run, record)                 // a rule on the request record, checked first
//   stored_form(wanted)                // the request record in the form the family
//                                      // stores, before it is compared
//   settle(run, wanted, found)         // fields the change test compares but the copy
//                                      // leaves alone take the stored values
//   differs_more(imported, found)      // fields the copy writes but the change test
//                                      // does not compare
//   prepare_create(run, record)        // the record a create writes (default: the
//                                      // family's Create rules, the request's id kept)
//   check_create(run, record)          // a create under the request's id: what stored
//                                      // records that still name the id allow
//   refusals(run, record, found)       // validation problems the import does not write
//                                      // past (a taken MAC address, a reference the
//                                      // caller may not read): the whole request is
//                                      // refused with them, as the RPC would be
//   check_read(run, found)             // the read rule (default: the family's)
//   check_update(run, found)           // the write rule (default: the family's)
//
// A stored record is judged only once the caller may read it, so that no
// answer, dry run or not, tells whether a guess equals another's record.
//
// Every record is written through its family's rules (server/v1/kit/crud.hpp):
// the owner rules, the audit, the stored form and the checks before a write
// are those of the family's Create and Update; the steps after an RPC's write
// (reconfiguration, records read back) do not run. The rules see what the
// request's earlier records will have written (records::Pending): a team it
// creates can own later records, and devices it creates count against the
// quota.
//
// An import runs in three phases: every record of every kind is validated;
// then every record is looked up and judged (created, updated or unchanged,
// and the caller's right to write it) without writing anything; then, unless
// it is a dry run, the writes judged are made in order. So a refused record
// stops the import before its first write, and a dry run answers exactly
// what the real run would do.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/call.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/bulk_import/kind.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::bulk_import {

// What the steps of one import share.
struct Run {
  Call& call;
  const user::v1::ImportRequest& request;
  std::string caller;
  bool admin;  // the caller is the built-in administrator
  user::v1::ImportResponse& response;
  records::Pending pending{};  // what the records judged so far will write
};

// The base of a kind's row: its family and records.
template <class F>
struct Row {
  using Family = F;
  using User = typename F::User;
  using Stored = typename F::Stored;
};

// One write the judging phase decided on.
template <class K>
struct Write {
  bool create = false;
  int index = 0;  // of the request record, for the log line
  typename K::Stored record;
};

template <class K>
using Writes = std::vector<Write<K>>;

namespace detail {

template <class Handler>
struct HandlerRequest;
template <class Reply, class Request>
struct HandlerRequest<Reply (*)(Call&, const Request&)> {
  using type = Request;
};

template <class K>
typename HandlerRequest<std::remove_cv_t<decltype(K::validate)>>::type validate_request(const user::v1::ImportRequest& request,
                                                                     const typename K::User& record) {
  if constexpr (requires { K::validate_request(request, record); }) {
    return K::validate_request(request, record);
  } else {
    typename HandlerRequest<std::remove_cv_t<decltype(K::validate)>>::type built;
    *K::Family::mutable_record(built) = record;
    return built;
  }
}

template <class K>
std::string logged(const typename K::User& record) {
  if constexpr (requires { K::logged(record); }) return K::logged(record);
  else return record.id() + " " + record.name();
}

}  // namespace detail

// --- validate ------------------------------------------------------------------------

// The kind's Validate handler on every record, in request order; a record
// whose answer holds errors gets them under its id (a later record of the
// same id with errors replaces them). A handler's status ends the step.
template <class K>
Task<Result<void>> validate_kind(Run& run) {
  const auto& list = K::records(run.request);
  auto& found = *K::errors(*run.response.mutable_validation_errors());
  for (const auto& record : list) {
    const auto request = detail::validate_request<K>(run.request, record);
    auto reply = co_await K::validate(run.call, request);
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->errors_size() == 0) continue;
    user::v1::ErrorObjects objects;
    objects.mutable_error_object()->Swap(reply->mutable_errors());
    found[record.id()] = std::move(objects);
  }
  co_return Result<void>{};
}

// --- judge -----------------------------------------------------------------------------

// The family's checks before a write, then what later records may rely on.
template <class K>
Task<Result<void>> check_write(Run& run, const typename K::User& request, const typename K::Stored& record,
                               const typename K::Stored* found) {
  using Family = typename K::Family;
  const crud::Writing<Family> writing{run.caller, request, record, found, nullptr, &run.pending};
  ZV_TRY(allowed, crud::Kit<Family>::check_write(run.call, writing));
  if constexpr (requires { Family::pend(run.pending, record, run.caller); }) {
    if (found == nullptr) Family::pend(run.pending, record, run.caller);
  }
  co_return Result<void>{};
}

// The record a create writes: the family's Create rules (owner, stored form,
// audit, the checks before a write), with the id the request gives, so that
// a later import finds it.
template <class K>
Task<Result<typename K::Stored>> prepare_create(Run& run, const typename K::User& record) {
  if constexpr (requires { K::prepare_create(run, record); }) {
    auto fresh = co_await K::prepare_create(run, record);
    co_return fresh;
  } else {
    ZV_TRY(fresh, crud::Kit<typename K::Family>::new_record(run.call, record, run.caller, &run.pending));
    fresh.set_id(record.id());
    ZV_TRY(allowed, check_write<K>(run, record, fresh, nullptr));
    co_return fresh;
  }
}

template <class K>
Task<Result<void>> check_read(Run& run, const typename K::Stored& found) {
  if constexpr (requires { K::check_read(run, found); }) {
    auto allowed = co_await K::check_read(run, found);
    co_return allowed;
  } else {
    auto allowed = co_await crud::Kit<typename K::Family>::check_can_read(run.call, found, run.caller);
    co_return allowed;
  }
}

// Whether the caller may write every record of family F that the store lists
// for `query`: what a record created under an id that those records still
// name must have. The administrator may; a team that cannot be found gives
// no one a right.
template <class F>
Task<Result<bool>> may_write_all(Run& run, backend::request_of<F::find_many> query) {
  if (run.admin) co_return true;
  ZV_TRY(reply, backend::ask<F::find_many>(run.call.backends, query));
  for (const auto& record : *F::mutable_records(reply)) {
    auto allowed = co_await acl_check::can_write(run.call.backends, F::owner(record), run.caller);
    if (!allowed && allowed.error().error_code() != grpc::StatusCode::NOT_FOUND) co_return fail(std::move(allowed.error()));
    if (!allowed || !*allowed) co_return false;
  }
  co_return true;
}

// The kind's refusing validation problems, as one status.
template <class K>
Task<Result<void>> check_refusals(Run& run, const typename K::User& record, const typename K::Stored* found) {
  if constexpr (requires { K::refusals(run, record, found); }) {
    ZV_TRY(refused, K::refusals(run, record, found));
    if (!refused.empty()) co_return fail(validation_errors::to_grpc(refused));
  }
  co_return Result<void>{};
}

template <class K>
Task<Result<void>> check_update(Run& run, const typename K::Stored& found) {
  if constexpr (requires { K::check_update(run, found); }) {
    auto allowed = co_await K::check_update(run, found);
    co_return allowed;
  } else {
    auto allowed = co_await crud::Kit<typename K::Family>::check_can_write(run.call, found, run.caller);
    co_return allowed;
  }
}

// The stored record as an update would write it, or nothing when the record
// is unchanged. An unset owner in the request is no owner: where the kind's
// copy takes the owner, the update clears the stored one.
template <class K>
Task<Result<std::optional<typename K::Stored>>> prepare_update(Run& run, const typename K::User& record,
                                                               const typename K::Stored& found) {
  using Stored = typename K::Stored;
  typename K::User wanted = record;
  if constexpr (records::has_owner<Stored>) records::normalize_owner(wanted);
  if constexpr (requires { K::stored_form(wanted); }) K::stored_form(wanted);
  if constexpr (requires { K::settle(run, wanted, found); }) K::settle(run, wanted, found);
  const Stored imported = K::Family::to_store(wanted);
  bool unchanged = K::same(wanted, found);
  if constexpr (requires { K::differs_more(imported, found); }) {
    if (unchanged) unchanged = !K::differs_more(imported, found);
  }
  if (unchanged) co_return std::optional<Stored>();

  using Kit = crud::Kit<typename K::Family>;
  ZV_TRY(writable, check_update<K>(run, found));
  Stored merged = found;
  K::assign(merged, imported);
  if constexpr (records::has_owner<Stored>) {
    const acl_check::Subject about = Kit::subject(found.id());
    ZV_TRY(owner, records::check_changed_owner(run.call.backends, merged, found, run.caller, about, &run.pending));
  }
  Kit::normalize(merged, run.caller);
  ZV_TRY(allowed, check_write<K>(run, record, merged, &found));
  co_return std::optional<Stored>(std::move(merged));
}

// Every record of the kind looked up and judged, in request order, the ids
// listed in the answer and the writes kept in `writes`. Nothing is written.
// A record named again sees what the import decided for it before.
template <class K>
Task<Result<void>> judge_kind(Run& run, Writes<K>& writes) {
  using Stored = typename K::Stored;
  auto& adds = *K::ids(*run.response.mutable_adds());
  auto& updates = *K::ids(*run.response.mutable_updates());
  std::unordered_map<std::string, std::size_t> decided;  // id -> its latest write
  const auto& list = K::records(run.request);
  for (int i = 0; i < list.size(); ++i) {
    const auto& record = list[i];
    if constexpr (requires { K::admit(run, record); }) {
      ZV_TRY(admitted, K::admit(run, record));
    }
    std::optional<Stored> found;
    if (auto earlier = decided.find(record.id()); earlier != decided.end()) {
      found = writes[earlier->second].record;
    } else {
      auto stored = co_await crud::Kit<typename K::Family>::find_stored(run.call, record.id());
      if (stored) {
        ZV_TRY(readable, check_read<K>(run, *stored));
        found = std::move(*stored);
      } else if (stored.error().error_code() != grpc::StatusCode::NOT_FOUND) {
        co_return fail(std::move(stored.error()));
      }
    }
    ZV_TRY(acceptable, check_refusals<K>(run, record, found ? &*found : nullptr));
    if (!found) {
      if constexpr (requires { K::check_create(run, record); }) {
        ZV_TRY(claimable, K::check_create(run, record));
      }
      ZV_TRY(fresh, prepare_create<K>(run, record));
      decided[record.id()] = writes.size();
      writes.push_back(Write<K>{true, i, std::move(fresh)});
      adds.Add(std::string(record.id()));
      continue;
    }
    ZV_TRY(merged, prepare_update<K>(run, record, *found));
    if (!merged) continue;
    decided[record.id()] = writes.size();
    writes.push_back(Write<K>{false, i, std::move(*merged)});
    updates.Add(std::string(record.id()));
  }
  co_return Result<void>{};
}

// --- write -------------------------------------------------------------------------------

// The kind's writes in order, each logged after it succeeds. A failed write
// ends the import: it is logged with the kind and id of its record, so that
// what was written before it can be found.
template <class K>
Task<Result<void>> write_kind(Run& run, Writes<K>& writes) {
  using Kit = crud::Kit<typename K::Family>;
  const auto& list = K::records(run.request);
  for (Write<K>& write : writes) {
    const std::string id = write.record.id();
    Result<std::optional<typename K::Stored>> written;
    if (write.create) {
      written = co_await Kit::store_create(run.call, std::move(write.record));
    } else {
      written = co_await Kit::store_update(run.call, std::move(write.record));
    }
    if (!written) {
      log::error(K::target, write.create ? "Failure creating record" : "Failure updating record",
                 {{"kind", K::word}, {"id", id}, {"err", display(written.error())}});
      co_return fail(std::move(written.error()));
    }
    const std::string values = detail::logged<K>(list[write.index]);
    log::info(K::target, (write.create ? "Created " : "Updated ") + std::string(K::word) + " " + values);
  }
  co_return Result<void>{};
}

// --- the kind, as the orchestration sees it ----------------------------------------

template <class K>
class JudgedOf final : public Judged {
 public:
  Task<Result<void>> write(Run& run) override { return write_kind<K>(run, writes); }
  Writes<K> writes;
};

template <class K>
Task<Result<std::unique_ptr<Judged>>> judge(Run& run) {
  auto judged = std::make_unique<JudgedOf<K>>();
  ZV_TRY(done, judge_kind<K>(run, judged->writes));
  co_return std::unique_ptr<Judged>(std::move(judged));
}

// The three phases of kind K: `bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }`.
template <class K>
Kind kind() {
  return Kind{&validate_kind<K>, &judge<K>};
}

}  // namespace zorvan::user_server::v1::bulk_import
