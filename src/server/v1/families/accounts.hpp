#pragma once

// The account RPCs: sign-up with its confirmation e-mail, the public account
// validation, and the two lookups, which only the account itself and the
// built-in administrator may read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/text/email_address.hpp"
#include "server/clients/mailer.hpp"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server::v1::accounts {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::accounts";

// The account rules, in order: an e-mail address that parses as one address,
// a non-empty user name, a first name and a last name (present, may be empty).
std::vector<user::v1::ErrorObject> validate(const user::v1::Account& account);

// ValidateAccount (public): the rules above; InvalidArgument "Missing account"
// without an account.
Task<Result<user::v1::ValidateAccountResponse>> validate_rpc(Call& call, const user::v1::ValidateAccountRequest& request);

// CreateAccount (public): validation, the recipient check (`recipient`),
// bcrypt hash of the password, store create, confirmation e-mail. Nothing is
// written when validation or the recipient check refuses. The stored account
// is unconfirmed, and its id, id lists and times are left to the store. A
// failure after the store create leaves the account stored.
Task<Result<user::v1::CreateAccountResponse>> create(Call& call, const user::v1::CreateAccountRequest& request);

// The recipient of an account's e-mail: its first and last name and its
// address as one mailbox; InvalidArgument "The account's name and e-mail
// address do not form a valid recipient" when they do not form one.
Result<email_address::Mailbox> recipient(const user::v1::Account& account);

// The confirmation e-mail of a stored account: from concierge@EMAIL_DOMAIN to
// `recipient`, with a link to CONSOLE_URL "/action/confirm-email/<signed id>"
// (`signed_account_id` under `confirmation_key`, the id part percent-encoded
// outside letters, digits, "-" and "_"). The recipient's status when it has
// none, Internal when EMAIL_DOMAIN does not form a sender mailbox.
Result<mailer::Message> confirmation_email(const user::v1::Account& account);

// ---- signed account ids, the proof a confirmation link carries

// The key of confirmation links: EMAIL_CONFIRMATION_SECRET, or the key of
// access tokens (credentials::jwt_secret, with its built-in default) when it is
// unset or empty. Reads the environment on every call.
std::string read_confirmation_key();

// The key of read_confirmation_key() as first read: one key for the process.
const std::string& confirmation_key();

// "<id>.<base64url without padding of HMAC-SHA256(key, id)>".
std::string signed_account_id(std::string_view id, std::string_view key);

// The id of a text signed_account_id made under `key`: everything before the
// last "."; nothing when there is no "." or the signature differs (compared in
// constant time).
std::optional<std::string> verified_account_id(std::string_view text, std::string_view key);

// Composes the confirmation e-mail, builds a mailer and sends. The mailer's
// status when it cannot be built; a failed send is logged and not reported.
// It blocks on the SMTP exchanges: handlers run it through `offload`.
Result<void> send_confirmation_email(const user::v1::Account& account);

// The read rule on an account: the account itself and the built-in
// administrator. A refusal logs "Unauthorized attempt to access an account"
// with the caller under `account` and gives PermissionDenied.
Task<Result<void>> check_can_read(Call& call, const user::v1::Account& account, std::string_view caller);

// FindAccount: caller, store find, read check.
Task<Result<user::v1::FindAccountResponse>> find_one(Call& call, const user::v1::FindAccountRequest& request);

// FindAccounts: caller, store query (e-mail filter only; the field mask is not
// used), unreadable accounts left out.
Task<Result<user::v1::FindAccountsResponse>> find_many(Call& call, const user::v1::FindAccountsRequest& request);

}  // namespace zorvan::user_server::v1::accounts
