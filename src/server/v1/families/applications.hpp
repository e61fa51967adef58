#pragma once

// The application RPCs: named records that may name the device they run at.
// An application belongs to its creator: only the creator may change or
// delete it; the creator and the built-in administrator may read it.

#include <string_view>
#include <vector>

#include "backend/store_rpc/application.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/application.hpp"
#include "zorvan/user/v1/application_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server

namespace zorvan::user_server::v1::applications {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::applications";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);

// The application rules, in order: a non-empty name (blanks count as one);
// the run-at device, when named (the empty id included), must be a device
// the store holds and the caller may read (one the caller cannot read is
// reported like a missing one). A lookup failing with anything but NotFound
// is logged ("Failure looking up run-at device") and returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Application& application,
                                                          std::string_view caller,
                                                          const store::v1::Application* stored);

// The family description (server/v1/kit/crud.hpp).
struct ApplicationFamily {
  using User = user::v1::Application;
  using Stored = store::v1::Application;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "an application";
  static constexpr std::string_view noun = "application";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Application>;
  static constexpr const auto& find = store_rpc::find_application;
  static constexpr const auto& find_many = store_rpc::find_applications;
  static constexpr const auto& create = store_rpc::create_application;
  static constexpr const auto& update = store_rpc::update_application;
  static constexpr const auto& remove = store_rpc::delete_application;
  static const auto& record(const auto& message) { return message.application(); }
  static auto* mutable_record(auto& message) { return message.mutable_application(); }
  static bool has_record(const auto& message) { return message.has_application(); }
  static auto* mutable_records(auto& message) { return message.mutable_applications(); }
  static constexpr auto to_store = &store_serde::application::to_store;
  static constexpr auto to_user = &store_serde::application::to_user;
  static constexpr auto filter_to_store = &store_serde::application::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::application::assign_from_user_pb;
  static constexpr auto validate = &applications::validate;
};

}  // namespace zorvan::user_server::v1::applications
