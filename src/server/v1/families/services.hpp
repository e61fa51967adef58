#pragma once

// The service RPCs: the catalogue of what the platform offers. Any
// authenticated account may add a service; only its creator may change or
// delete it; everybody may read the catalogue, without credentials.

#include <string_view>
#include <vector>

#include "backend/store_rpc/service.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/service.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/service_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::services {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::services";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The service rules, in order: a non-empty name, a non-empty display name
// (blanks count as text), and an image file, when named (the empty id
// included), that the store holds. A file lookup failing with anything but
// NotFound is logged and returned as the status. The caller plays no part.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Service& service,
                                                          std::string_view caller, const store::v1::Service* stored);

// Create applies no rule: any caller may add any service, recorded as its creator.
// Reads no caller; the bulk import calls it directly.

// The family description (server/v1/kit/crud.hpp). Services belong to their creator.
struct ServiceFamily {
  using User = user::v1::Service;
  using Stored = store::v1::Service;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a service";
  static constexpr std::string_view noun = "service";
  static constexpr bool public_reads = true;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Service>;
  static constexpr const auto& find = store_rpc::find_service;
  static constexpr const auto& find_many = store_rpc::find_services;
  static constexpr const auto& create = store_rpc::create_service;
  static constexpr const auto& update = store_rpc::update_service;
  static constexpr const auto& remove = store_rpc::delete_service;
  static const auto& record(const auto& message) { return message.service(); }
  static auto* mutable_record(auto& message) { return message.mutable_service(); }
  static bool has_record(const auto& message) { return message.has_service(); }
  static auto* mutable_records(auto& message) { return message.mutable_services(); }
  static constexpr auto to_store = &store_serde::service::to_store;
  static constexpr auto to_user = &store_serde::service::to_user;
  static constexpr auto filter_to_store = &store_serde::service::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::service::assign_from_user_pb;
  static constexpr auto validate = &services::validate;
  static constexpr bool create_validates = false;  // Create checks no rule and no right
};

}  // namespace zorvan::user_server::v1::services
