#pragma once

// The device type RPCs: the shared catalogue of machine models. Any
// authenticated account may add a device type; only its creator may change
// or delete it; everybody may read the catalogue, without credentials.

#include <string_view>
#include <vector>

#include "backend/store_rpc/device_type.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/device_type.hpp"
#include "zorvan/user/v1/device_type_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::device_types {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_types";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The device type rules, in order: a manufacturer and a model must be present
// (an empty text is present); an image file, when named (the empty id
// included), must be one the store holds. A file lookup failing with anything
// but NotFound is logged and returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::DeviceType& device_type,
                                                          std::string_view caller,
                                                          const store::v1::DeviceType* stored);

// The family description (server/v1/kit/crud.hpp). Device types belong to their creator.
struct DeviceTypeFamily {
  using User = user::v1::DeviceType;
  using Stored = store::v1::DeviceType;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a device type";
  static constexpr std::string_view noun = "device type";
  static constexpr std::string_view create_noun = "device_type";
  static constexpr std::string_view id_key = "deviceType";
  static constexpr bool public_reads = true;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::DeviceType>;
  static constexpr const auto& find = store_rpc::find_device_type;
  static constexpr const auto& find_many = store_rpc::find_device_types;
  static constexpr const auto& create = store_rpc::create_device_type;
  static constexpr const auto& update = store_rpc::update_device_type;
  static constexpr const auto& remove = store_rpc::delete_device_type;
  static const auto& record(const auto& message) { return message.device_type(); }
  static auto* mutable_record(auto& message) { return message.mutable_device_type(); }
  static bool has_record(const auto& message) { return message.has_device_type(); }
  static auto* mutable_records(auto& message) { return message.mutable_device_types(); }
  static constexpr auto to_store = &store_serde::device_type::to_store;
  static constexpr auto to_user = &store_serde::device_type::to_user;
  static constexpr auto filter_to_store = &store_serde::device_type::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::device_type::assign_from_user_pb;
  static constexpr auto validate = &device_types::validate;
};

}  // namespace zorvan::user_server::v1::device_types
