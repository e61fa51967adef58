#pragma once

// The tag RPCs. Any authenticated account may create a tag and read every
// tag; only its creator may change or delete it.

#include <string_view>
#include <vector>

#include "backend/store_rpc/tag.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/tag.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/tag_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::tags {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::tags";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The one tag rule: a non-empty name.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::Tag& tag, std::string_view caller,
                                            const store::v1::Tag* stored);

// The family description (server/v1/kit/crud.hpp). Tags belong to their creator;
// reads apply no rule (the finds still need a caller).
struct TagFamily {
  using User = user::v1::Tag;
  using Stored = store::v1::Tag;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a tag";
  static constexpr std::string_view noun = "tag";
  static constexpr bool public_reads = true;
  static constexpr bool authenticated_reads = true;  // no read rule, but a caller
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Tag>;
  static constexpr const auto& find = store_rpc::find_tag;
  static constexpr const auto& find_many = store_rpc::find_tags;
  static constexpr const auto& create = store_rpc::create_tag;
  static constexpr const auto& update = store_rpc::update_tag;
  static constexpr const auto& remove = store_rpc::delete_tag;
  static const auto& record(const auto& message) { return message.tag(); }
  static auto* mutable_record(auto& message) { return message.mutable_tag(); }
  static bool has_record(const auto& message) { return message.has_tag(); }
  static auto* mutable_records(auto& message) { return message.mutable_tags(); }
  static constexpr auto to_store = &store_serde::tag::to_store;
  static constexpr auto to_user = &store_serde::tag::to_user;
  static constexpr auto filter_to_store = &store_serde::tag::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::tag::assign_from_user_pb;
  static constexpr auto validate = &tags::validate;
};

}  // namespace zorvan::user_server::v1::tags
