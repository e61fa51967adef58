#pragma once

// The file group RPCs. A file group is a named, ordered list of stored files.
// Any authenticated account may create one; only its creator may change or
// delete it; its creator and the built-in administrator may read it.

#include <string_view>
#include <vector>

#include "backend/store_rpc/file_group.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/file_group.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/file_group_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::file_groups {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::file_groups";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// More files than a group may list (references::kMaxListed).
inline constexpr std::string_view kTooManyFiles = "A file group may list at most 1000 files";

// A non-empty name, and every listed file stored: each entry is looked up,
// a few at a time, duplicates and empty ones too, one error per missing entry
// in list order. A group listing more than references::kMaxListed files is
// refused with kTooManyFiles before any look-up. A lookup failure other than NotFound is
// logged ("Failure looking up file") and is the result.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::FileGroup& record,
                                                          std::string_view caller, const store::v1::FileGroup* stored);

// The family description (server/v1/kit/crud.hpp). File groups belong to their creator.
struct FileGroupFamily {
  using User = user::v1::FileGroup;
  using Stored = store::v1::FileGroup;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a file group";
  static constexpr std::string_view noun = "file group";
  static constexpr std::string_view create_noun = "file_group";
  static constexpr std::string_view id_key = "fileGroup";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::FileGroup>;
  static constexpr const auto& find = store_rpc::find_file_group;
  static constexpr const auto& find_many = store_rpc::find_file_groups;
  static constexpr const auto& create = store_rpc::create_file_group;
  static constexpr const auto& update = store_rpc::update_file_group;
  static constexpr const auto& remove = store_rpc::delete_file_group;
  static const auto& record(const auto& message) { return message.file_group(); }
  static auto* mutable_record(auto& message) { return message.mutable_file_group(); }
  static bool has_record(const auto& message) { return message.has_file_group(); }
  static auto* mutable_records(auto& message) { return message.mutable_file_groups(); }
  static constexpr auto to_store = &store_serde::file_group::to_store;
  static constexpr auto to_user = &store_serde::file_group::to_user;
  static constexpr auto filter_to_store = &store_serde::file_group::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::file_group::assign_from_user_pb;
  static constexpr auto validate = &file_groups::validate;
};

}  // namespace zorvan::user_server::v1::file_groups
