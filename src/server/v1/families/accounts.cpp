#include "server/v1/families/accounts.hpp"

#include <exception>
#include <string>

#include <openssl/crypto.h>

#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "server/auth/credentials.hpp"
#include "server/text/email_address.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "server/v1/store_serde/account.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::accounts {
namespace {

using Kit = crud::Kit<AccountFamily>;

// An account id as a link path segment: letters, digits, "-" and "_" as they
// are, every other byte percent-encoded.
std::string link_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The signature part of a signed account id.
std::string signature(std::string_view id, std::string_view key) {
  return credentials::encode_base64url(credentials::hmac_sha256(id, key));
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The account a sign-up stores. The store assigns the id and the times; the
// confirmation and the id lists are earned later, never taken from the sign-up.
store::v1::Account signed_up(const user::v1::Account& account, std::string hashed_password) {
  store::v1::Account record = AccountFamily::to_store(account);
  record.clear_id();
  record.set_email_confirmed(false);
  record.clear_linked_account_ids();
  record.clear_role_ids();
  record.clear_service_instance_ids();
  record.clear_team_ids();
  record.clear_created_at();
  record.clear_deleted_at();
  record.clear_updated_at();
  record.set_hashed_password(std::move(hashed_password));
  return record;
}

}  // namespace

std::vector<user::v1::ErrorObject> validate(const user::v1::Account& account) {
  std::vector<user::v1::ErrorObject> errors;
  if (!account.has_email())
    errors.push_back(validation_errors::error("An email address is required"));
  else if (!email_address::parse_address(account.email()))
    errors.push_back(validation_errors::error("A valid email address is required"));
  if (account.username().empty()) errors.push_back(validation_errors::error("A username is required"));
  if (!account.has_first()) errors.push_back(validation_errors::error("A first name is required"));
  if (!account.has_last()) errors.push_back(validation_errors::error("A last name is required"));
  return errors;
}

std::vector<user::v1::ErrorObject> validate_record(Call&, const user::v1::Account& account, std::string_view,
                                                   const store::v1::Account*) {
  return validate(account);
}

// Written here rather than by the kit's Create: sign-up is public (no caller,
// so no owner and no audit), the password is hashed on the blocking pool, the
// store's answer must carry the account, and its confirmation e-mail follows.
static Task<Result<user::v1::CreateAccountResponse>> create(Call& call, const user::v1::CreateAccountRequest& request) {
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(valid, Kit::check_valid(call, *record, std::string_view()));
  // The confirmation e-mail needs a recipient: refused before anything is written.
  ZV_TRY(to, recipient(*record));

  auto hash = co_await offload([&]() -> Result<std::string> {
    try {
      return bcrypt::hash(request.password());
    } catch (const std::exception& e) {
      return fail(grpc::StatusCode::INTERNAL, e.what());
    }
  });
  if (!hash) co_return fail(std::move(hash.error()));

  store::v1::CreateAccountRequest write;
  *write.mutable_account() = signed_up(*record, std::move(*hash));
  ZV_TRY(reply, backend::ask<AccountFamily::create>(call.backends, write));
  ZV_TRY(created, Kit::record_of(reply));
  auto response = Kit::answer<user::v1::CreateAccountResponse>(created);

  // Composing, connecting and sending all block: one trip to the pool.
  auto sent = co_await offload([&] { return send_confirmation_email(response.account(), call.settings); });
  if (!sent) co_return fail(std::move(sent.error()));
  co_return response;
}

Result<email_address::Mailbox> recipient(const user::v1::Account& account) {
  auto to = email_address::parse_mailbox("\"" + account.first() + " " + account.last() + "\" <" + account.email() + ">");
  if (!to) return fail(grpc::StatusCode::INVALID_ARGUMENT, "The account's name and e-mail address do not form a valid recipient");
  return std::move(*to);
}

Result<mailer::Message> confirmation_email(const user::v1::Account& account, const Settings& settings) {
  const std::string& console_url = settings.console_url;
  const std::string& domain = settings.email_domain;

  auto from = email_address::parse_mailbox("concierge@" + domain);
  if (!from) return fail(grpc::StatusCode::INTERNAL, "The sender address of account e-mail is not valid");
  auto to = recipient(account);
  if (!to) return fail(std::move(to.error()));

  // signed_account_id with the id percent-encoded: base64url needs no encoding.
  const std::string link = link_segment(account.id()) + "." + signature(account.id(), settings.email_confirmation_secret);

  mailer::Message message;
  message.from = std::move(*from);
  message.to = std::move(*to);
  message.subject = "Confirm your email address for " + domain;
  message.content_type = "text/html; charset=utf-8";
  message.body = crlf_lines("<html><body>\nPlease click <a href=\"" + console_url + "/action/confirm-email/" + link +
                            "\">here</a>\nto confirm your email address.\n</body></html>");
  return message;
}

std::string signed_account_id(std::string_view id, std::string_view key) {
  return std::string(id) + "." + signature(id, key);
}

std::optional<std::string> verified_account_id(std::string_view text, std::string_view key) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, dot);
  const std::string_view given = text.substr(dot + 1);
  const std::string expected = signature(id, key);
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  return std::string(id);
}

Result<void> send_confirmation_email(const user::v1::Account& account, const Settings& settings) {
  if (log::enabled(log::Level::Trace))
    log::trace(kTarget, "send_confirmation_email(" + account.ShortDebugString() + ")");

  auto message = confirmation_email(account, settings);
  if (!message) return fail(std::move(message.error()));

  auto mail = mailer::create(settings);
  if (!mail) return fail(std::move(mail.error()));

  if (auto sent = (*mail)->send(*message); !sent)
    log::error(kTarget, "Failed sending confirmation email: " + display(sent.error()));
  return {};
}

Task<Result<void>> check_can_read(Call& call, const user::v1::Account& account, std::string_view caller) {
  const acl_check::Owner owner{account.id(), std::nullopt};
  const acl_check::Subject subject = Kit::subject(account.id());
  auto ok = co_await acl_check::check_can_read(call.backends, owner, caller, subject);
  co_return ok;
}

acl_check::Owner self(const store::v1::Account& account) { return acl_check::Owner{account.id(), std::nullopt}; }

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// Accounts: a caller other than the built-in administrator imports only its
// own account, and cannot confirm its e-mail address that way: a confirmation
// holds for the address confirmed, so a new address is stored unconfirmed.
// An imported account carries no password hash, and a stored one keeps its own.
struct Import : bulk_import::Row<AccountFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::accounts";
  static constexpr std::string_view word = "account";
  static const auto& records(const user::v1::ImportRequest& r) { return r.accounts(); }
  static auto* ids(auto& lists) { return lists.mutable_account_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_account_errors(); }
  static constexpr auto validate = &Kit::validate_rpc<user::v1::ValidateAccountResponse, user::v1::ValidateAccountRequest>;
  static constexpr auto same = &store_serde::account::same;
  static constexpr auto assign = &store_serde::account::assign;
  static std::string logged(const User& account) { return account.id() + " " + account.username(); }

  static Result<void> admit(const bulk_import::Run& run, const User& account) {
    if (run.admin || account.id() == run.caller) return {};
    return acl_check::deny(acl_check::Access::Modify, run.caller, {Family::target, Family::kind});
  }
  static void settle(const bulk_import::Run& run, User& wanted, const Stored& found) {
    if (run.admin) return;
    const bool same_address = wanted.has_email() == found.has_email() && wanted.email() == found.email();
    wanted.set_email_confirmed(found.email_confirmed() && same_address);
  }
  static Task<Result<Stored>> prepare_create(const bulk_import::Run& run, const User& account) {
    Stored fresh = Family::to_store(account);
    if (!run.admin) fresh.set_email_confirmed(false);
    fresh.clear_created_at();
    fresh.clear_updated_at();
    fresh.clear_deleted_at();
    co_return fresh;
  }
  // admit() has judged the account already.
  static Task<Result<void>> check_read(const bulk_import::Run&, const Stored&) { co_return Result<void>{}; }
  static Task<Result<void>> check_update(const bulk_import::Run&, const Stored&) { co_return Result<void>{}; }
};

void add_rpcs(std::vector<Rpc>& rows) {
  rows.insert(rows.end(), {
      public_(unary("CreateAccount", &create)),
      unary("FindAccount", &Kit::find_one<user::v1::FindAccountResponse, user::v1::FindAccountRequest>),
      unary("FindAccounts", &Kit::find_many<user::v1::FindAccountsResponse, user::v1::FindAccountsRequest>),
      public_(unary("ValidateAccount", &Kit::validate_rpc<user::v1::ValidateAccountResponse, user::v1::ValidateAccountRequest>)),
  });
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::accounts
