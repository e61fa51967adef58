#pragma once

// The HAT RPCs: add-on boards attached to devices. A HAT belongs to its
// creator, who alone may change or delete it; the creator and the built-in
// administrator may read it. A HAT names a HAT type and a device the caller
// may write; every change answers with that device, read back after the write,
// when the caller may read it.

#include <string_view>
#include <vector>

#include "backend/store_rpc/hat.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/hat.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/hat_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::hats {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::hats";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The HAT rules, in order: a HAT type must be named (an empty id is named)
// and held by the store; a device must be named (a non-empty id) that the
// store holds and the caller may read. A device the caller may read but not
// write is refused with PermissionDenied "Permission denied". A lookup
// failing with anything but NotFound is logged and returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Hat& hat,
                                                          std::string_view caller, const store::v1::Hat* stored);

struct HatFamily;

// Before a HAT is written where its validation ran apart (the import): the
// device it names, when the store holds it, must be writable by the caller.
Task<Result<void>> check_write(Call& call, const crud::Writing<HatFamily>& writing);

// After an RPC's write: the device the HAT names (Create, Update: the one it
// names now; Delete: the one it was on) is read back as `changed_device` when
// the caller may read it.
Task<void> after_create(Call& call, const crud::Written<HatFamily>& written, user::v1::CreateHatResponse& response);
Task<void> after_update(Call& call, const crud::Written<HatFamily>& written, user::v1::UpdateHatResponse& response);
Task<void> after_delete(Call& call, const crud::Written<HatFamily>& written, user::v1::DeleteHatResponse& response);

// The family description (server/v1/kit/crud.hpp). HATs belong to their creator.
struct HatFamily {
  using User = user::v1::Hat;
  using Stored = store::v1::Hat;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a hat";
  static constexpr std::string_view noun = "hat";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Hat>;
  static constexpr const auto& find = store_rpc::find_hat;
  static constexpr const auto& find_many = store_rpc::find_hats;
  static constexpr const auto& create = store_rpc::create_hat;
  static constexpr const auto& update = store_rpc::update_hat;
  static constexpr const auto& remove = store_rpc::delete_hat;
  static const auto& record(const auto& message) { return message.hat(); }
  static auto* mutable_record(auto& message) { return message.mutable_hat(); }
  static bool has_record(const auto& message) { return message.has_hat(); }
  static auto* mutable_records(auto& message) { return message.mutable_hats(); }
  static constexpr auto to_store = &store_serde::hat::to_store;
  static constexpr auto to_user = &store_serde::hat::to_user;
  static constexpr auto assign_from_user_pb = &store_serde::hat::assign_from_user_pb;
  static constexpr auto validate = &hats::validate;
  static constexpr auto check_write = &hats::check_write;
  static constexpr auto after_create = &hats::after_create;
  static constexpr auto after_update = &hats::after_update;
  static constexpr auto after_delete = &hats::after_delete;
};

}  // namespace zorvan::user_server::v1::hats
