#pragma once

// The account RPCs: sign-up with its confirmation e-mail, the public account
// validation, and the two lookups, which only the account itself and the
// built-in administrator may read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/store_rpc/account.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/clients/mailer.hpp"
#include "server/text/email_address.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/account.hpp"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::accounts {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::accounts";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The account rules, in order: an e-mail address that parses as one address,
// a non-empty user name, a first name and a last name (present, may be empty).
std::vector<user::v1::ErrorObject> validate(const user::v1::Account& account);

// The rules in the family's shape: neither the caller nor a stored account plays a part.
std::vector<user::v1::ErrorObject> validate_record(Call& call, const user::v1::Account& account,
                                                   std::string_view caller, const store::v1::Account* stored);

// ValidateAccount (public): the rules above; InvalidArgument "Missing account"
// without an account.

// CreateAccount (public): validation, the recipient check (`recipient`),
// bcrypt hash of the password, store create, confirmation e-mail. Nothing is
// written when validation or the recipient check refuses. The stored account
// is unconfirmed, and its id, id lists and times are left to the store. A
// failure after the store create leaves the account stored.

// The recipient of an account's e-mail: its first and last name and its
// address as one mailbox; InvalidArgument "The account's name and e-mail
// address do not form a valid recipient" when they do not form one.
Result<email_address::Mailbox> recipient(const user::v1::Account& account);

// The confirmation e-mail of a stored account: from concierge@EMAIL_DOMAIN to
// `recipient`, with a link to CONSOLE_URL "/action/confirm-email/<signed id>"
// (`signed_account_id` under the settings' email_confirmation_secret, the id
// part percent-encoded outside letters, digits, "-" and "_"). The recipient's
// status when it has none, Internal when EMAIL_DOMAIN does not form a sender
// mailbox.
Result<mailer::Message> confirmation_email(const user::v1::Account& account, const Settings& settings);

// ---- signed account ids, the proof a confirmation link carries

// "<id>.<base64url without padding of HMAC-SHA256(key, id)>".
std::string signed_account_id(std::string_view id, std::string_view key);

// The id of a text signed_account_id made under `key`: everything before the
// last "."; nothing when there is no "." or the signature differs (compared in
// constant time).
std::optional<std::string> verified_account_id(std::string_view text, std::string_view key);

// Composes the confirmation e-mail, builds a mailer and sends. The mailer's
// status when it cannot be built; a failed send is logged and not reported.
// It blocks on the SMTP exchanges: handlers run it through `offload`.
Result<void> send_confirmation_email(const user::v1::Account& account, const Settings& settings);

// The read rule on an account: the account itself and the built-in
// administrator. A refusal logs "Unauthorized attempt to access an account"
// with the caller under `account` and gives PermissionDenied.
Task<Result<void>> check_can_read(Call& call, const user::v1::Account& account, std::string_view caller);

// Whom the read rule judges an account by: the account itself, no team.
acl_check::Owner self(const store::v1::Account& account);

// FindAccount: caller, store find, read check.

// FindAccounts: caller, store query (e-mail filter only; the field mask is not
// used), unreadable accounts left out.

// The family description (server/v1/crud.hpp). An account is read by itself
// and the administrator; no RPC changes or deletes one (the import updates
// it), so there is no update merge and no store delete.
struct AccountFamily {
  using User = user::v1::Account;
  using Stored = store::v1::Account;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "an account";
  static constexpr std::string_view noun = "account";
  // A denial names the caller alone, under `account`: no record id key.
  static constexpr std::string_view id_key = "";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &accounts::self;
  static constexpr const auto& find = store_rpc::find_account;
  static constexpr const auto& find_many = store_rpc::find_accounts;
  static constexpr const auto& create = store_rpc::create_account;
  static constexpr const auto& update = store_rpc::update_account;
  static const auto& record(const auto& message) { return message.account(); }
  static auto* mutable_record(auto& message) { return message.mutable_account(); }
  static bool has_record(const auto& message) { return message.has_account(); }
  static auto* mutable_records(auto& message) { return message.mutable_accounts(); }
  static constexpr auto to_store = &store_serde::account::to_store;
  static constexpr auto to_user = &store_serde::account::to_user;
  static constexpr auto filter_to_store = &store_serde::account::filter_to_store;
  static constexpr auto validate = &accounts::validate_record;
};

}  // namespace zorvan::user_server::v1::accounts
