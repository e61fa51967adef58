#pragma once

// The import row of accounts, read by the step in step.hpp (the record
// families keep theirs beside their modules).

#include <string>
#include <string_view>

#include "backend/store_rpc/account.hpp"
#include "server/v1/families/accounts.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/store_serde/account.hpp"
#include "zorvan/user/v1/account_ops.pb.h"

namespace zorvan::user_server::v1::bulk_import::kinds {

using user::v1::ImportRequest;
using user::v1::ImportResponse;

// ---- roles, teams, accounts

// The store calls of accounts, for the generic ones of crud::Kit.
struct AccountRecords {
  using User = user::v1::Account;
  using Stored = store::v1::Account;
  static constexpr std::string_view target = accounts::kTarget;
  static constexpr std::string_view kind = "an account";
  static constexpr std::string_view noun = "account";
  static constexpr const auto& find = store_rpc::find_account;
  static constexpr const auto& create = store_rpc::create_account;
  static constexpr const auto& update = store_rpc::update_account;
  static const auto& record(const auto& m) { return m.account(); }
  static auto* mutable_record(auto& m) { return m.mutable_account(); }
  static bool has_record(const auto& m) { return m.has_account(); }
  static constexpr auto to_store = &store_serde::account::to_store;
};

// Accounts: a caller other than the built-in administrator imports only its
// own account, and cannot confirm its e-mail address that way. An imported
// account carries no password hash, and a stored one keeps its own.
struct Accounts : Row<AccountRecords> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::accounts";
  static constexpr std::string_view word = "account";
  static const auto& records(const ImportRequest& r) { return r.accounts(); }
  static auto* ids(auto& lists) { return lists.mutable_account_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_account_errors(); }
  static constexpr auto validate = &accounts::validate_rpc;
  static constexpr auto same = &store_serde::account::same;
  static constexpr auto assign = &store_serde::account::assign;
  static std::string logged(const User& account) { return account.id() + " " + account.username(); }

  static Result<void> admit(const Run& run, const User& account) {
    if (run.admin || account.id() == run.caller) return {};
    return acl_check::deny(acl_check::Access::Modify, run.caller, {accounts::kTarget, "an account"});
  }
  static void settle(const Run& run, User& wanted, const Stored& found) {
    if (!run.admin) wanted.set_email_confirmed(found.email_confirmed());
  }
  static Task<Result<Stored>> prepare_create(const Run& run, const User& account) {
    Stored fresh = store_serde::account::to_store(account);
    if (!run.admin) fresh.set_email_confirmed(false);
    fresh.clear_created_at();
    fresh.clear_updated_at();
    fresh.clear_deleted_at();
    co_return fresh;
  }
  // admit() has judged the account already.
  static Task<Result<void>> check_update(const Run&, const Stored&) { co_return Result<void>{}; }
};

// ---- facilities, chassis, HATs

// ---- tags, lambda trigger types, lambdas

// ---- templates and file groups

}  // namespace zorvan::user_server::v1::bulk_import::kinds
