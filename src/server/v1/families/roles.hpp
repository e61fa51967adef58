#pragma once

// The role RPCs. Any authenticated account may create a role; only its
// creator may change or delete it; everybody may read roles, without
// credentials.

#include <string_view>
#include <vector>

#include "backend/store_rpc/role.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/role.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::roles {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::roles";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The one role rule: a non-empty name.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::Role& role, std::string_view caller,
                                            const store::v1::Role* stored);

// The family description (server/v1/kit/crud.hpp). Roles belong to their creator.
struct RoleFamily {
  using User = user::v1::Role;
  using Stored = store::v1::Role;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a role";
  static constexpr std::string_view noun = "role";
  static constexpr bool public_reads = true;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Role>;
  static constexpr const auto& find = store_rpc::find_role;
  static constexpr const auto& find_many = store_rpc::find_roles;
  static constexpr const auto& create = store_rpc::create_role;
  static constexpr const auto& update = store_rpc::update_role;
  static constexpr const auto& remove = store_rpc::delete_role;
  static const auto& record(const auto& message) { return message.role(); }
  static auto* mutable_record(auto& message) { return message.mutable_role(); }
  static bool has_record(const auto& message) { return message.has_role(); }
  static auto* mutable_records(auto& message) { return message.mutable_roles(); }
  static constexpr auto to_store = &store_serde::role::to_store;
  static constexpr auto to_user = &store_serde::role::to_user;
  static constexpr auto filter_to_store = &store_serde::role::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::role::assign_from_user_pb;
  static constexpr auto validate = &roles::validate;
};

}  // namespace zorvan::user_server::v1::roles
