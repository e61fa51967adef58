#pragma once

// The shape every record family follows, and the steps its handlers are made of.
//
// --- The family contract -------------------------------------------------------
//
// A family is a module `server/v1/families/<family>.{hpp,cpp}` with its
// conversions in `server/v1/store_serde/<kind>.{hpp,cpp}`, and a description,
// `struct <Kind>Family`, in the module header:
//
//   struct RoleFamily {
//     using User = user::v1::Role;                 // the record of the user API
//     using Stored = store::v1::Role;              // its store twin
//     static constexpr std::string_view target = kTarget;  // log target of the module
//     static constexpr std::string_view kind = "a role";   // denials, "Store answered without a role"
//     static constexpr std::string_view noun = "role";     // "Missing role", "Failure validating role",
//                                                          // the record id's key in denial records
//     // Optional: the record id's key in denial records when it is not the
//     // noun (`static constexpr std::string_view id_key = "chassisType";`).
//     // Optional: the noun of "Failure validating <noun>" on Create when it
//     // is not the noun Update logs
//     // (`static constexpr std::string_view create_noun = "device_type";`).
//     static constexpr bool public_reads = true;   // reads need no caller and drop nothing
//     // Optional: false when the Validate RPC reads no caller (validation
//     // then runs with an empty caller); absent means it authorizes first.
//     static constexpr bool validate_reads_caller = false;
//     // Whom the read and write rules judge a stored record by: its creator
//     // (acl_check::created_by) or its owner oneof (acl_check::owner_of).
//     static constexpr auto owner = &acl_check::created_by<Stored>;
//     // The store RPCs (backend/store_rpc/role.hpp).
//     static constexpr const auto& find = store_rpc::find_role;
//     static constexpr const auto& find_many = store_rpc::find_roles;
//     static constexpr const auto& create = store_rpc::create_role;
//     static constexpr const auto& update = store_rpc::update_role;
//     static constexpr const auto& remove = store_rpc::delete_role;
//     // The record's field in the family's messages, user and store alike.
//     static const auto& record(const auto& m) { return m.role(); }
//     static auto* mutable_record(auto& m) { return m.mutable_role(); }
//     static bool has_record(const auto& m) { return m.has_role(); }
//     static auto* mutable_records(auto& m) { return m.mutable_roles(); }
//     // Conversions and validation.
//     static constexpr auto to_store = &store_serde::role::to_store;
//     static constexpr auto to_user = &store_serde::role::to_user;
//     static constexpr auto filter_to_store = &store_serde::role::filter_to_store;
//     static constexpr auto assign_from_user_pb = &store_serde::role::assign_from_user_pb;
//     static constexpr auto validate = &roles::validate;
//   };
//
// Where a family departs from the common shape, its description says how, with
// optional members that the kit's steps run (the RPCs and the import alike):
//
//   static constexpr std::string_view update_noun;  // "Failure validating <noun>" on Update
//   static constexpr bool create_validates = false; // Create writes without validation
//   static constexpr bool authenticated_reads = true;  // public_reads families: reads
//                                                     // still need a caller
//   using Found = ...;                  // what validation looked up that a later step
//                                       // uses again; `validate` then takes a `Found*`
//                                       // last (null when nobody uses it) and fills it
//   static Result<void> prepare(User&); // Create: completes the request's record
//                                       // before validation (a generated key)
//   static void normalize(Stored&, std::string_view caller);
//                                       // the stored form, on every write
//   static void update_default(Stored&, std::string_view caller);
//                                       // Update: what the request left unset (the
//                                       // import applies no RPC's defaults)
//   static Task<Result<void>> check_write(Call&, const Writing<F>&);
//                                       // checks before every write (references the
//                                       // write needs, quotas)
//   static Task<void> after_create(Call&, const Written<F>&, CreateResponse&);
//   static Task<void> after_update(Call&, const Written<F>&, UpdateResponse&);
//   static Task<void> after_delete(Call&, const Written<F>&, DeleteResponse&);
//                                       // steps after an RPC's write (reconfiguration,
//                                       // changed records read back); the import runs none
//
// and follows these rules:
//
// - Validation: `validate(Call&, const User&, std::string_view caller, const Stored* stored)`
//   gives the error list; `stored` is the record as stored on Update, null on
//   Create and Validate. It returns the list itself when it asks nobody, and a
//   `Task<Result<list>>` when it looks records up (a lookup failure is its status).
// - Conversions take const& and write every field out one by one:
//   `to_store(const User&)`, `to_user(const Stored&)`, `filter_to_store(const UserFilter&)`,
//   `assign_from_user_pb(Stored&, const User&)` (the update merge: editable fields only),
//   `assign(Stored&, const Stored& imported)` (the import copy),
//   `same(const User& imported, const Stored& stored)` (the import change test).
//   What they share (ids and audit fields, owners, lists, optional fields) is in
//   store_serde/common.hpp.
// - Audit fields are set on the store record only: records::audit_create on
//   Create, records::audit_update on Update. A family never sets them by hand.
// - Owners: a record with an `owner` oneof follows the records:: owner rules
//   (an empty owner counts as unset, a new record names only the caller's own
//   account or team, an unset owner is the caller, a changed owner is checked
//   again).
// - A lookup whose store reply lacks its record is Internal "Store answered
//   without <kind>"; a write's reply, or a public read's, that lacks it is
//   answered with the record absent.
// - Every handler is `Task<Result<Response>>(Call&, const Request&)`. A
//   handler of the common shape is the Kit handler of that name; one whose
//   steps come in another order is written from the Kit's steps, in the
//   module, and says why.
// - Registration: the module's `add_rpcs(rows)` adds its RPC rows (the Kit's
//   handlers, `unary("CreateRole", &Kit::create<u::CreateRoleResponse,
//   u::CreateRoleRequest>)`, or its own), and `import_kind()` gives its kind of
//   the bulk import (a `bulk_import::Row<F>` beside it, bulk_import/step.hpp).
//   server/transport/rpc_table.cpp and bulk_import.cpp list the families.
//
// --- Early return ------------------------------------------------------------------
//
// ZV_TRY (core/try.hpp) returns a step's error from the handler; a store call
// is backend::ask (backend/ask.hpp), awaited:
// `ZV_TRY(reply, backend::ask<store_rpc::find_role>(call.backends, request));`.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "core/try.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server::v1::crud {



using Errors = std::vector<user::v1::ErrorObject>;

// What validation looked up for family F, when the family keeps anything.
template <class F>
struct FoundOf {
  using type = std::monostate;
};
template <class F>
  requires requires { typename F::Found; }
struct FoundOf<F> {
  using type = typename F::Found;
};
template <class F>
using Found = typename FoundOf<F>::type;

// A write about to be made, as the checks before it see it.
template <class F>
struct Writing {
  std::string_view caller;
  const typename F::User& request;    // the record as the request gave it
  const typename F::Stored& record;   // what will be written
  const typename F::Stored* stored;   // the record as stored (Update), null on Create
  const Found<F>* found;              // what validation looked up; null on import,
                                      // where validation ran apart from the write
  records::Pending* pending;          // the rest of an import request, null for an RPC
};

// A write that was made, as the steps after it see it.
template <class F>
struct Written {
  std::string_view caller;
  const typename F::Stored* before;                      // as stored before (Update, Delete)
  const typename F::Stored* sent;                        // what was written (Create, Update)
  const std::optional<typename F::Stored>* answered;     // what the store answered (Create, Update)
};

// The steps of family F, and its handlers of the common shape. Every step is
// a plain function or a task; records and views passed to a task must outlive
// it, which they do when it is awaited where it is called.
template <class F>
struct Kit {
  using User = typename F::User;
  using Stored = typename F::Stored;

  // --- store calls ---------------------------------------------------------------

  // The record a store reply carries; Internal when it carries none.
  template <class Reply>
  static Result<Stored> record_of(Reply& reply) {
    return finds::record_of<F>(reply, F::kind);
  }

  // The record a store reply carries, if any.
  template <class Reply>
  static std::optional<Stored> maybe_record_of(Reply& reply) {
    if (!F::has_record(reply)) return std::nullopt;
    return std::move(*F::mutable_record(reply));
  }

  // The stored record with that id; the store's NotFound passes unchanged.
  static Task<Result<Stored>> find_stored(Call& call, std::string id) {
    return finds::by_id<F::find, F>(call, std::move(id), F::kind);
  }

  // Store create, update and delete; the first two answer the record as
  // stored, when the store's reply carries it.
  static Task<Result<std::optional<Stored>>> store_create(Call& call, Stored record) {
    backend::request_of<F::create> request;
    *F::mutable_record(request) = std::move(record);
    ZV_TRY(reply, backend::ask<F::create>(call.backends, request));
    co_return maybe_record_of(reply);
  }
  static Task<Result<std::optional<Stored>>> store_update(Call& call, Stored record) {
    backend::request_of<F::update> request;
    *F::mutable_record(request) = std::move(record);
    ZV_TRY(reply, backend::ask<F::update>(call.backends, request));
    co_return maybe_record_of(reply);
  }
  static Task<Result<void>> store_delete(Call& call, std::string id) {
    backend::request_of<F::remove> request;
    request.set_id(std::move(id));
    ZV_TRY(reply, backend::ask<F::remove>(call.backends, request));
    co_return Result<void>{};
  }

  // The records the store lists for a Find<Kinds> request, in the store's
  // order. The filter is converted (present exactly when the request has
  // one); an owner account filter of exactly "me" becomes the caller.
  template <class Request>
  static Task<Result<std::vector<Stored>>> list(Call& call, const Request& request, std::string_view caller) {
    backend::request_of<F::find_many> query;
    if (request.has_filter()) {
      auto filter = F::filter_to_store(request.filter());
      if constexpr (requires { filter.has_owner_account_id(); }) {
        if (filter.has_owner_account_id() && filter.owner_account_id() == "me")
          filter.set_owner_account_id(std::string(caller));
      }
      *query.mutable_filter() = std::move(filter);
    }
    ZV_TRY(reply, backend::ask<F::find_many>(call.backends, query));
    std::vector<Stored> records;
    for (Stored& record : *F::mutable_records(reply)) records.push_back(std::move(record));
    co_return records;
  }

  // --- requests and validation -------------------------------------------------------

  // The record a request carries; InvalidArgument "Missing <noun>" without one.
  template <class Request>
  static Result<const User*> required(const Request& request) {
    if (!F::has_record(request)) return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing " + std::string(F::noun));
    return &F::record(request);
  }

  using Found = crud::Found<F>;
  static constexpr bool keeps_found = requires { typename F::Found; };

  // The family's validation, whichever form it has; `found`, for a family
  // that keeps what validation looked up, receives it.
  static Task<Result<Errors>> errors(Call& call, const User& record, std::string_view caller, const Stored* stored,
                                     Found* found = nullptr) {
    if constexpr (keeps_found) {
      auto listed = co_await F::validate(call, record, caller, stored, found);
      co_return listed;
    } else if constexpr (std::is_same_v<decltype(F::validate(call, record, caller, stored)), Errors>) {
      co_return F::validate(call, record, caller, stored);
    } else {
      auto listed = co_await F::validate(call, record, caller, stored);
      co_return listed;
    }
  }

  // The nouns a failed validation is logged with on Create and Update.
  static constexpr std::string_view create_noun() {
    if constexpr (requires { F::create_noun; }) return F::create_noun;
    else return F::noun;
  }
  static constexpr std::string_view update_noun() {
    if constexpr (requires { F::update_noun; }) return F::update_noun;
    else return F::noun;
  }

  // Validation as Create (`stored` null) and Update run it: errors become one
  // status, logged at debug level as "Failure validating <noun>" (the create
  // or update noun).
  static Task<Result<void>> check_valid(Call& call, const User& record, std::string_view caller,
                                        const Stored* stored = nullptr, Found* found = nullptr) {
    ZV_TRY(listed, errors(call, record, caller, stored, found));
    const std::string_view noun = stored == nullptr ? create_noun() : update_noun();
    co_return validation_errors::reject(listed, F::target, noun);
  }

  // --- rules ------------------------------------------------------------------------------

  // Whether the Validate RPC reads a caller.
  static constexpr bool validate_reads_caller() {
    if constexpr (requires { F::validate_reads_caller; }) return F::validate_reads_caller;
    else return true;
  }

  // What a denial about that record names.
  static constexpr std::string_view id_key() {
    if constexpr (requires { F::id_key; }) return F::id_key;
    else return F::noun;
  }
  static acl_check::Subject subject(std::string_view id) { return {F::target, F::kind, id_key(), id}; }

  static constexpr bool create_validates() {
    if constexpr (requires { F::create_validates; }) return F::create_validates;
    else return true;
  }

  // The caller the read rule applies to: nobody for a family whose reads are
  // public (those RPCs carry no caller, unless the family's reads need one).
  static Result<std::string> reader(const Call& call) {
    if constexpr (F::public_reads) {
      if constexpr (requires { F::authenticated_reads; }) {
        if constexpr (F::authenticated_reads) {
          auto caller = authorize::authorize(call);
          if (!caller) return caller;
        }
      }
      return std::string();
    } else {
      return authorize::authorize(call);
    }
  }

  // The write and read rules on a stored record, with their denial.
  static Task<Result<void>> check_can_write(Call& call, const Stored& record, std::string_view caller) {
    const acl_check::Subject about = subject(record.id());
    auto ok = co_await acl_check::check_can_write(call.backends, F::owner(record), caller, about);
    co_return ok;
  }
  static Task<Result<void>> check_can_read(Call& call, const Stored& record, std::string_view caller) {
    if constexpr (F::public_reads) {
      co_return Result<void>{};
    } else {
      const acl_check::Subject about = subject(record.id());
      auto ok = co_await acl_check::check_can_read(call.backends, F::owner(record), caller, about);
      co_return ok;
    }
  }

  // The listed records the caller may read, in order; a record whose check
  // fails in any way is left out (a denial is logged).
  static Task<std::vector<Stored>> readable(Call& call, std::vector<Stored> listed, std::string_view caller) {
    std::vector<Stored> kept;
    for (Stored& record : listed) {
      auto allowed = co_await check_can_read(call, record, caller);
      if (allowed) kept.push_back(std::move(record));
    }
    co_return kept;
  }

  // --- records to write -------------------------------------------------------------------

  // The family's stored form of a record about to be written.
  static void normalize(Stored& record, std::string_view caller) {
    if constexpr (requires { F::normalize(record, caller); }) F::normalize(record, caller);
  }

  // A new record from a Create: the store form, the owner rules (owner
  // families), the family's stored form, the Create audit. `pending` is the
  // rest of an import request (null for an RPC); the import applies none of
  // the RPCs' defaults, so there an absent owner stays absent.
  static Task<Result<Stored>> new_record(Call& call, const User& record, std::string_view caller,
                                         const records::Pending* pending = nullptr) {
    Stored fresh = F::to_store(record);
    if constexpr (records::has_owner<Stored>) {
      const acl_check::Subject about{F::target, F::kind};
      records::normalize_owner(fresh);
      ZV_TRY(named, records::check_owner_is_callers(call.backends, fresh, caller, about, pending));
      if (pending == nullptr) records::default_owner(fresh, caller);
    }
    normalize(fresh, caller);
    records::audit_create(fresh, caller);
    co_return fresh;
  }

  // The record an Update writes: the stored record with the editable fields
  // of `changes`, the owner rule when the owner changes, the family's stored
  // form, the Update audit.
  static Task<Result<Stored>> merge(Call& call, const Stored& stored, const User& changes, std::string_view caller) {
    Stored merged = stored;
    if constexpr (records::has_owner<Stored>) {
      User normalized = changes;
      records::normalize_owner(normalized);
      F::assign_from_user_pb(merged, normalized);
      const acl_check::Subject about = subject(stored.id());
      ZV_TRY(named, records::check_changed_owner(call.backends, merged, stored, caller, about));
    } else {
      F::assign_from_user_pb(merged, changes);
    }
    if constexpr (requires { F::update_default(merged, caller); }) F::update_default(merged, caller);
    normalize(merged, caller);
    records::audit_update(merged, stored, caller);
    co_return merged;
  }

  // The family's checks before a write, if it has any.
  static Task<Result<void>> check_write(Call& call, const Writing<F>& writing) {
    if constexpr (requires { F::check_write(call, writing); }) {
      auto allowed = co_await F::check_write(call, writing);
      co_return allowed;
    } else {
      co_return Result<void>{};
    }
  }

  // --- answers ------------------------------------------------------------------------------

  template <class Response>
  static Response answer(const Stored& record) {
    Response response;
    *F::mutable_record(response) = F::to_user(record);
    return response;
  }
  // The record absent when there is none.
  template <class Response>
  static Response answer(const std::optional<Stored>& record) {
    if (!record) return Response{};
    return answer<Response>(*record);
  }
  template <class Response>
  static Response answer_list(const std::vector<Stored>& listed) {
    Response response;
    for (const Stored& record : listed) *F::mutable_records(response)->Add() = F::to_user(record);
    return response;
  }
  template <class Response>
  static Response answer_errors(const Errors& found) {
    Response response;
    for (const auto& error : found) *response.add_errors() = error;
    return response;
  }

  // --- handlers of the common shape -------------------------------------------------------

  // Caller, record (completed by the family's `prepare`), validation, the
  // new record, the checks before the write, the write, the steps after it.
  template <class Response, class Request>
  static Task<Result<Response>> create(Call& call, const Request& request) {
    ZV_TRY(caller, authorize::authorize(call));
    ZV_TRY(required_record, required(request));
    const User* record = required_record;
    std::optional<User> prepared;
    if constexpr (requires(User& r) { F::prepare(r); }) {
      prepared.emplace(*record);
      ZV_TRY(ready, F::prepare(*prepared));
      record = &*prepared;
    }
    Found found{};
    if constexpr (create_validates()) {
      ZV_TRY(valid, check_valid(call, *record, caller, nullptr, &found));
    }
    ZV_TRY(fresh, new_record(call, *record, caller));
    const Writing<F> writing{caller, *record, fresh, nullptr, &found, nullptr};
    ZV_TRY(allowed, check_write(call, writing));
    if constexpr (requires(Response& r, const Written<F>& w) { F::after_create(call, w, r); }) {
      const Stored sent = fresh;
      ZV_TRY(created, store_create(call, std::move(fresh)));
      Response response = answer<Response>(created);
      const Written<F> written{caller, nullptr, &sent, &created};
      co_await F::after_create(call, written, response);
      co_return response;
    } else {
      ZV_TRY(created, store_create(call, std::move(fresh)));
      co_return answer<Response>(created);
    }
  }

  // The lookup comes before validation, validation before the write rule,
  // the write rule before the merge and the checks before the write.
  template <class Response, class Request>
  static Task<Result<Response>> update(Call& call, const Request& request) {
    ZV_TRY(caller, authorize::authorize(call));
    ZV_TRY(record, required(request));
    ZV_TRY(stored, find_stored(call, record->id()));
    Found found{};
    ZV_TRY(valid, check_valid(call, *record, caller, &stored, &found));
    ZV_TRY(writable, check_can_write(call, stored, caller));
    ZV_TRY(merged, merge(call, stored, *record, caller));
    const Writing<F> writing{caller, *record, merged, &stored, &found, nullptr};
    ZV_TRY(allowed, check_write(call, writing));
    if constexpr (requires(Response& r, const Written<F>& w) { F::after_update(call, w, r); }) {
      const Stored sent = merged;
      ZV_TRY(updated, store_update(call, std::move(merged)));
      Response response = answer<Response>(updated);
      const Written<F> written{caller, &stored, &sent, &updated};
      co_await F::after_update(call, written, response);
      co_return response;
    } else {
      ZV_TRY(updated, store_update(call, std::move(merged)));
      co_return answer<Response>(updated);
    }
  }

  template <class Response, class Request>
  static Task<Result<Response>> remove(Call& call, const Request& request) {
    ZV_TRY(caller, authorize::authorize(call));
    ZV_TRY(stored, find_stored(call, request.id()));
    ZV_TRY(writable, check_can_write(call, stored, caller));
    ZV_TRY(removed, store_delete(call, request.id()));
    Response response;
    if constexpr (requires(Response& r, const Written<F>& w) { F::after_delete(call, w, r); }) {
      const Written<F> written{caller, &stored, nullptr, nullptr};
      co_await F::after_delete(call, written, response);
    }
    co_return response;
  }

  template <class Response, class Request>
  static Task<Result<Response>> find_one(Call& call, const Request& request) {
    if constexpr (F::public_reads) {
      ZV_TRY(caller, reader(call));
      backend::request_of<F::find> query;
      query.set_id(request.id());
      ZV_TRY(reply, backend::ask<F::find>(call.backends, query));
      co_return answer<Response>(maybe_record_of(reply));
    }
    ZV_TRY(caller, reader(call));
    ZV_TRY(stored, find_stored(call, request.id()));
    ZV_TRY(allowed, check_can_read(call, stored, caller));
    co_return answer<Response>(stored);
  }

  template <class Response, class Request>
  static Task<Result<Response>> find_many(Call& call, const Request& request) {
    ZV_TRY(caller, reader(call));
    ZV_TRY(listed, list(call, request, caller));
    auto kept = co_await readable(call, std::move(listed), caller);
    co_return answer_list<Response>(kept);
  }

  // The caller is read first, unless the family's Validate reads none.
  template <class Response, class Request>
  static Task<Result<Response>> validate_rpc(Call& call, const Request& request) {
    std::string caller;
    if constexpr (validate_reads_caller()) {
      ZV_TRY(authorized, authorize::authorize(call));
      caller = std::move(authorized);
    }
    ZV_TRY(record, required(request));
    ZV_TRY(listed, errors(call, *record, caller, nullptr));
    co_return answer_errors<Response>(listed);
  }
};

}  // namespace zorvan::user_server::v1::crud
