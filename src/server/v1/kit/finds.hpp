#pragma once

// The two lookups every module makes the same way, each one store call
// (backend::ask): a record by its id, and the records of a list of ids. The
// family kit (crud.hpp) is built on these; a module with a record that has no
// family uses them directly.
//
// A lookup is told where the store reply carries its record by a record
// description: a type with the accessors of a family description
// (crud.hpp), static `has_record(reply)` and `mutable_record(reply)` for a
// reply of one record, static `mutable_records(reply)` for a list. Every
// family description is one; `Field` makes one of a reply's two generated
// accessors:
//
//   using Endpoint = finds::Field<&store::v1::FindEndpointResponse::has_endpoint,
//                                 &store::v1::FindEndpointResponse::mutable_endpoint>;
//   auto endpoint = co_await finds::by_id<store_rpc::find_endpoint, Endpoint>(call, id, "an endpoint");
//   auto devices = co_await finds::by_ids<store_rpc::find_devices, devices::DeviceFamily>(call, ids);
//
// A family's own lookup is crud::Kit<F>::find_stored, which is by_id.
// Records and views passed to a lookup must outlive it, which they do when it
// is awaited where it is called.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/ask.hpp"
#include "core/call.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "core/try.hpp"

namespace zorvan::user_server::v1::finds {

namespace detail {

// The record a description takes from a reply, and the records of a list reply.
template <class Description, class Reply>
using record_in = std::remove_pointer_t<decltype(Description::mutable_record(std::declval<Reply&>()))>;
template <class Description, class Reply>
using listed_in =
    typename std::remove_pointer_t<decltype(Description::mutable_records(std::declval<Reply&>()))>::value_type;

}  // namespace detail

// The record description of a reply by its two generated accessors
// (`&FindPlanResponse::has_plan`, `&FindPlanResponse::mutable_plan`).
template <auto Has, auto Mutable>
struct Field {
  template <class Reply>
  static bool has_record(const Reply& reply) {
    return (reply.*Has)();
  }
  template <class Reply>
  static auto* mutable_record(Reply& reply) {
    return (reply.*Mutable)();
  }
};

// The record a reply carries, moved out; Internal "Store answered without
// <kind>" (`kind` with its article: "a plan") when it carries none.
template <class Description, class Reply>
Result<detail::record_in<Description, Reply>> record_of(Reply& reply, std::string_view kind) {
  if (!Description::has_record(reply))
    return fail(grpc::StatusCode::INTERNAL, "Store answered without " + std::string(kind));
  return std::move(*Description::mutable_record(reply));
}

// The stored record with that id (`Find` with only the id set, as given);
// the store's status, NotFound included, passes unchanged; a reply without
// the record is record_of's Internal.
template <const auto& Find, class Description>
Task<Result<detail::record_in<Description, backend::reply_of<Find>>>> by_id(Call& call, std::string id,
                                                                           std::string_view kind) {
  backend::request_of<Find> request;
  request.set_id(std::move(id));
  auto reply = co_await backend::ask<Find>(call.backends, request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return record_of<Description>(*reply, kind);
}

// The stored records with these ids, in the store's order: one `FindMany`
// whose filter names only the ids (in their order, repeats kept); nothing is
// asked without ids. Ids the store does not hold are left out by the store;
// its status passes unchanged.
template <const auto& FindMany, class Description>
Task<Result<std::vector<detail::listed_in<Description, backend::reply_of<FindMany>>>>> by_ids(
    Call& call, std::vector<std::string> ids) {
  std::vector<detail::listed_in<Description, backend::reply_of<FindMany>>> found;
  if (ids.empty()) co_return found;
  backend::request_of<FindMany> request;
  for (std::string& id : ids) request.mutable_filter()->add_ids(std::move(id));
  auto reply = co_await backend::ask<FindMany>(call.backends, request);
  if (!reply) co_return fail(std::move(reply.error()));
  auto& listed = *Description::mutable_records(*reply);
  found.reserve(listed.size());
  for (auto& record : listed) found.push_back(std::move(record));
  co_return found;
}

// by_ids for the records a write changed, read back after it: the write has
// happened, so a failing lookup is logged at error level under `target` as
// `what` (keys `err` and `about`, the record written) and answers none.
template <const auto& FindMany, class Description>
Task<std::vector<detail::listed_in<Description, backend::reply_of<FindMany>>>> reread_by_ids(
    Call& call, std::vector<std::string> ids, std::string_view target, std::string_view what, log::Field about) {
  auto found = co_await by_ids<FindMany, Description>(call, std::move(ids));
  if (found) co_return std::move(*found);
  log::error(target, what, {{"err", display(found.error())}, about});
  co_return {};
}

}  // namespace zorvan::user_server::v1::finds
