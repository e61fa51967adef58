#pragma once

// The HAT type RPCs: the shared catalogue of add-on board models. Any
// authenticated account may add a HAT type; only its creator may change
// or delete it; everybody may read the catalogue, without credentials. A HAT
// type's capabilities never reach the store through these RPCs, nor a client.

#include <string_view>
#include <vector>

#include "backend/store_rpc/hat_type.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/hat_type.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/hat_type_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::hat_types {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::hat_types";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The HAT type rules, in order: a manufacturer and a model must be present
// (an empty text is present); an image file, when named (the empty id
// included), must be one the store holds. A file lookup failing with anything
// but NotFound is logged and returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::HatType& hat_type,
                                                          std::string_view caller,
                                                          const store::v1::HatType* stored);

// The family description (server/v1/kit/crud.hpp). Device types belong to their creator.
struct HatTypeFamily {
  using User = user::v1::HatType;
  using Stored = store::v1::HatType;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a hat type";
  static constexpr std::string_view noun = "hat type";
  static constexpr std::string_view create_noun = "hat_type";
  static constexpr std::string_view id_key = "hatType";
  static constexpr bool public_reads = true;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::HatType>;
  static constexpr const auto& find = store_rpc::find_hat_type;
  static constexpr const auto& find_many = store_rpc::find_hat_types;
  static constexpr const auto& create = store_rpc::create_hat_type;
  static constexpr const auto& update = store_rpc::update_hat_type;
  static constexpr const auto& remove = store_rpc::delete_hat_type;
  static const auto& record(const auto& message) { return message.hat_type(); }
  static auto* mutable_record(auto& message) { return message.mutable_hat_type(); }
  static bool has_record(const auto& message) { return message.has_hat_type(); }
  static auto* mutable_records(auto& message) { return message.mutable_hat_types(); }
  static constexpr auto to_store = &store_serde::hat_type::to_store;
  static constexpr auto to_user = &store_serde::hat_type::to_user;
  static constexpr auto filter_to_store = &store_serde::hat_type::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::hat_type::assign_from_user_pb;
  static constexpr auto validate = &hat_types::validate;
};

}  // namespace zorvan::user_server::v1::hat_types
