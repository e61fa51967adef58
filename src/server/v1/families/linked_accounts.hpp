#pragma once

// The linked account RPCs. A linked account ties an external identity to an
// account of the system: the caller's own (the built-in administrator may
// link any). It is read by its creator and the built-in administrator, and
// changed or removed only by its creator.

#include <string_view>
#include <vector>

#include "backend/store_rpc/linked_account.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/linked_account.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/linked_account_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server

namespace zorvan::user_server::v1::linked_accounts {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::linked_accounts";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);

// The rules: an identity provider; an `account_id`, naming the caller's own
// account (any existing account for the administrator). Another account is
// reported like an unknown one, without a lookup.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::LinkedAccount& linked,
                                                          std::string_view caller,
                                                          const store::v1::LinkedAccount* stored);

// CreateLinkedAccount and DeleteLinkedAccount answer the linked user account
// as stored after the write (`changed_account`) when the caller may read it;
// a failing re-read is logged and leaves it out, the write standing.
struct LinkedAccountFamily;

// After an RPC's Create or Delete: the account the linked account names (on
// Delete, only when it names one), read back as `changed_account` when the
// caller may read it.
Task<void> after_create(Call& call, const crud::Written<LinkedAccountFamily>& written,
                        user::v1::CreateLinkedAccountResponse& response);
Task<void> after_delete(Call& call, const crud::Written<LinkedAccountFamily>& written,
                        user::v1::DeleteLinkedAccountResponse& response);

// The family description (server/v1/kit/crud.hpp). Linked accounts belong to
// their creator.
struct LinkedAccountFamily {
  using User = user::v1::LinkedAccount;
  using Stored = store::v1::LinkedAccount;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a linked account";
  static constexpr std::string_view noun = "linked_account";
  static constexpr std::string_view id_key = "linkedAccount";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::LinkedAccount>;
  static constexpr const auto& find = store_rpc::find_linked_account;
  static constexpr const auto& find_many = store_rpc::find_linked_accounts;
  static constexpr const auto& create = store_rpc::create_linked_account;
  static constexpr const auto& update = store_rpc::update_linked_account;
  static constexpr const auto& remove = store_rpc::delete_linked_account;
  static const auto& record(const auto& message) { return message.linked_account(); }
  static auto* mutable_record(auto& message) { return message.mutable_linked_account(); }
  static bool has_record(const auto& message) { return message.has_linked_account(); }
  static auto* mutable_records(auto& message) { return message.mutable_linked_accounts(); }
  static constexpr auto to_store = &store_serde::linked_account::to_store;
  static constexpr auto to_user = &store_serde::linked_account::to_user;
  static constexpr auto filter_to_store = &store_serde::linked_account::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::linked_account::assign_from_user_pb;
  static constexpr auto validate = &linked_accounts::validate;
  static constexpr std::string_view update_noun = "linked account";
  static constexpr auto after_create = &linked_accounts::after_create;
  static constexpr auto after_delete = &linked_accounts::after_delete;
};

}  // namespace zorvan::user_server::v1::linked_accounts
