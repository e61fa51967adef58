// The account RPCs against the in-memory backend stand-ins and a real local
// SMTP server: validation, sign-up with its confirmation e-mail, e-mail
// confirmation with enrolment, the lookups and their read rule.

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/consts.hpp"
#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "server/auth/authorize.hpp"
#include "server/auth/credentials.hpp"
#include "server/environment.hpp"
#include "server/v1/families/accounts.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/account.hpp"
#include "support/server_fixture.hpp"
#include "support/smtp_server.hpp"
#include "support/stderr_capture.hpp"
#include "support/user_client.hpp"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::account;
namespace offerings = zorvan::common::consts::service_offerings;
namespace accounts = zorvan::user_server::v1::accounts;
namespace credentials = zorvan::user_server::credentials;
using grpc::StatusCode;
using zorvan::testing::call_as;
using zorvan::testing::SmtpServer;
using zorvan::testing::StderrCapture;
using zorvan::testing::TestCa;

// Prefix of the store's gRPC method paths, so that recorded calls can be looked up as kStore plus
// the RPC name.
const std::string kStore = "/zorvan.store.v1.Store/";
// The admin account id as a string. It is used both to sign in as admin and to check who creates
// the enrolment instance.
const std::string kAdmin(zorvan::common::ADMIN_ACCOUNT_ID);

// A complete account that passes validation (the "valid" case), so each test changes only the
// field it is about.
user::Account applicant(const std::string& email = "jane@example.com") {
  user::Account a;
  a.set_email(email);
  a.set_username("jane");
  a.set_first("Jane");
  a.set_last("Doe");
  return a;
}

// The default password is the one later tests check against the stored bcrypt hash and use for
// Basic sign-in.
user::CreateAccountRequest sign_up(user::Account account, const std::string& password = "hunter2") {
  user::CreateAccountRequest request;
  *request.mutable_account() = std::move(account);
  request.set_password(password);
  return request;
}

// Copies a recorded store request into a concrete message; CopyFrom requires `*call.request` to be
// of type M.
template <class M>
M request_of(const zorvan::devstack::RecordedCall& call) {
  M out;
  out.CopyFrom(*call.request);
  return out;
}

// base64url without padding of HMAC-SHA256(key, id), computed here apart from
// the server's own helpers.
std::string signature_of(const std::string& id, const std::string& key) {
  // EVP_MAX_MD_SIZE bounds any digest; HMAC writes the actual length into `length`, which is 32
  // for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(id.data()),
       id.size(), digest, &length);
  // Base64 of n bytes takes 4*ceil(n/3) characters, plus one for the NUL that EVP_EncodeBlock
  // writes: 45 for 32 bytes. The resize then keeps the 44 characters it reports.
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length))));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Maps the standard alphabet to base64url. With the single '=' of a 32-byte digest removed, 43
  // characters remain, as the ConfirmationLinks test expects.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The key the tests' server signs confirmation links with: the default one.
const std::string kServerKey = zorvan::Settings::defaults().email_confirmation_secret;

// The text a confirmation link carries for `id` under the server's key.
std::string link_text(const std::string& id) { return id + "." + signature_of(id, kServerKey); }

// Decodes %XX escapes only, and '+' stays as it is. A '%' without two more characters after it is
// kept. std::stoi throws when the first of the two is not a hex digit.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the console passes to AfterConfirmEmail: the last path segment of the
// e-mail's link, percent-decoded.
std::string link_text_in(const std::string& mail) {
  const std::string marker = "/action/confirm-email/";
  auto start = mail.find(marker);
  // Without the marker the text is empty, which the server refuses like any other unsigned text.
  if (start == std::string::npos) return {};
  start += marker.size();
  // The link ends at the href's closing quote. If no quote follows, find gives npos and substr
  // takes the rest of the mail.
  return percent_decoded(mail.substr(start, mail.find('"', start) - start));
}

// Records of one module ("accounts", "after_confirm_email", "mailer").
std::vector<std::string> records_of(const StderrCapture& capture, const std::string& module) {
  // A record belongs to a module when `module` directly precedes the "] " that closes its
  // bracketed target, as in "...::v1::accounts] ".
  std::vector<std::string> out;
  for (auto& r : capture.records())
    if (r.find(module + "] ") != std::string::npos) out.push_back(r);
  return out;
}

class AccountsTest : public zorvan::testing::ServerFixture {
 protected:
  // These settings must be in place before SetUp starts the server. The email domain yields the
  // sender and subject checked later, and the console URL yields the link base.
  AccountsTest() {
    settings.ssl_cert_file = TestCa::get().ca_file();
    settings.email_domain = "example.test";
    settings.console_url = "https://console.example.test";
  }
  void SetUp() override {
    // Debug level, so that the DEBUG records the tests compare are written and captured; TearDown
    // puts Info back.
    zorvan::log::init(zorvan::log::Level::Debug, false);
    start_server(&zorvan::user_server::authorize::authenticate);
  }
  void TearDown() override { zorvan::log::init(zorvan::log::Level::Info, true); }

  // A stored account with a password hash; `confirmed` sets its flag.
  void seed(const std::string& id, bool confirmed = false) {
    store::Account record;
    record.set_id(id);
    record.set_email(id + "@example.com");
    record.set_username(id);
    record.set_first(id);
    record.set_last("Example");
    record.set_email_confirmed(confirmed);
    record.add_team_ids("team-1");
    // The hash text starts with the "$2b$12$" prefix, which the lookup tests search for to prove
    // that replies never carry it.
    record.set_hashed_password("$2b$12$hash-of-" + id);
    stack.store().put(record);
    zorvan::testing::sign_in(stack, id);
  }

  // Counts the recorded calls to one store RPC by its full method path.
  std::size_t store_calls(const std::string& rpc) const { return stack.calls(kStore + rpc).size(); }

  // Restarts the server with SMTP_URL set to `url` (none: unset).
  void use_smtp_url(std::optional<std::string> url) {
    change_settings([&](zorvan::Settings& s) { s.smtp_url = std::move(url); });
  }
};

// ---- validation

struct ValidationCase {
  std::string name;
  std::function<void(user::Account&)> change;
  // The expected error details, in the order the server lists them; empty means the account
  // passes.
  std::vector<std::string> details;
};

TEST_F(AccountsTest, ValidationRules) {
  // Presence and content are judged separately. An absent e-mail is "required" but an empty one is
  // "not valid". An empty username fails but a blank one passes. Names that are set to empty still
  // count as present.
  const std::vector<ValidationCase> cases = {
      {"valid", [](user::Account&) {}, {}},
      {"nothing set",
       [](user::Account& a) { a.Clear(); },
       {"An email address is required", "A username is required", "A first name is required",
        "A last name is required"}},
      {"empty e-mail address", [](user::Account& a) { a.set_email(""); }, {"A valid email address is required"}},
      {"bare local part", [](user::Account& a) { a.set_email("jane"); }, {"A valid email address is required"}},
      {"not trimmed", [](user::Account& a) { a.set_email("jane@example.com\n"); }, {"A valid email address is required"}},
      {"name and address", [](user::Account& a) { a.set_email("Jane <jane@example.com>"); },
       {"A valid email address is required"}},
      {"obsolete local part", [](user::Account& a) { a.set_email("jane . doe@example.com"); },
       {"A valid email address is required"}},
      {"two addresses", [](user::Account& a) { a.set_email("a@example.com,b@example.com"); },
       {"A valid email address is required"}},
      {"quoted local part", [](user::Account& a) { a.set_email("\"jane doe\"@example.com"); }, {}},
      {"domain literal", [](user::Account& a) { a.set_email("jane@[127.0.0.1]"); }, {}},
      {"upper case kept", [](user::Account& a) { a.set_email("JANE@EXAMPLE.COM"); }, {}},
      {"empty user name", [](user::Account& a) { a.set_username(""); }, {"A username is required"}},
      {"blank user name passes", [](user::Account& a) { a.set_username("  "); }, {}},
      {"no first name", [](user::Account& a) { a.clear_first(); }, {"A first name is required"}},
      {"no last name", [](user::Account& a) { a.clear_last(); }, {"A last name is required"}},
      {"empty names pass",
       [](user::Account& a) {
         a.set_first("");
         a.set_last("");
       },
       {}},
      {"id, flag and lists play no part",
       [](user::Account& a) {
         // Fields that the server or store assigns are not validated, so setting them adds no
         // error.
         a.set_id("whatever");
         a.set_email_confirmed(true);
         a.add_team_ids("t");
       },
       {}},
  };
  for (const auto& c : cases) {
    user::ValidateAccountRequest request;
    *request.mutable_account() = applicant();
    c.change(*request.mutable_account());
    // An empty caller sends no credentials, so validation needs no sign-in.
    auto reply = call_as<user::ValidateAccountResponse>(channel, "", "ValidateAccount", request);
    // Validation problems come back inside an OK reply, not as a failed status.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().error_message();
    std::vector<std::string> got;
    for (const auto& e : reply->errors()) {
      got.push_back(e.detail());
      // Every error has the same shape: title, status "400", and empty id, code and meta; only the
      // detail varies.
      EXPECT_EQ(e.title(), "Validation Error") << c.name;
      EXPECT_EQ(e.status(), "400") << c.name;
      EXPECT_EQ(e.id(), "") << c.name;
      EXPECT_EQ(e.code(), "") << c.name;
      EXPECT_TRUE(e.meta().empty()) << c.name;
    }
    EXPECT_EQ(got, c.details) << c.name;
  }
  // The stack records every backend call; an empty record shows that validation stays inside the
  // server.
  EXPECT_TRUE(stack.calls().empty()) << "validation never asks the store";
}

TEST_F(AccountsTest, RequestsWithoutAnAccount) {
  // A request with no account message is refused before validation, with the same text for both
  // RPCs.
  auto validated = call_as<user::ValidateAccountResponse>(channel, "", "ValidateAccount", user::ValidateAccountRequest{});
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(validated.error().error_message(), "Missing account");

  auto created = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", user::CreateAccountRequest{});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(created.error().error_message(), "Missing account");
  EXPECT_TRUE(stack.calls().empty());
}

// ---- sign-up

TEST_F(AccountsTest, SignUpRefusesAnInvalidAccount) {
  user::Account account = applicant();
  account.clear_email();
  account.set_username("");
  StderrCapture log;
  auto reply = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(account));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // The details are joined with "; " into one INVALID_ARGUMENT message, in validation order.
  EXPECT_EQ(reply.error().error_message(), "An email address is required; A username is required");
  EXPECT_EQ(records_of(log, "accounts"),
            std::vector<std::string>{"[DEBUG zorvan_user_server::v1::accounts] Failure validating account "
                                     "validation_errs=An email address is required; A username is required"});
  // The refusal comes before the store is asked.
  EXPECT_TRUE(stack.calls().empty());
}

TEST_F(AccountsTest, SignUpStoresTheAccountAndSendsTheConfirmation) {
  SmtpServer smtp;
  use_smtp_url(smtp.url());

  // Everything the store or a later confirmation decides is ignored.
  user::Account account = applicant();
  account.set_id("chosen-id");
  account.set_email_confirmed(true);
  account.add_role_ids("role-admin");
  account.add_team_ids("team-x");
  account.add_service_instance_ids("si-1");
  account.add_linked_account_ids("link-1");
  // Timestamps are dropped too; the checks on `sent` below show that none reaches the store
  // request.
  account.mutable_created_at()->set_seconds(5);
  account.mutable_updated_at()->set_seconds(6);
  account.mutable_deleted_at()->set_seconds(7);

  // Credentials that would be refused elsewhere do not matter here.
  auto raw = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/CreateAccount",
                                       {sign_up(account).SerializeAsString()},
                                       {{"authorization", "Bearer nonsense"}});
  ASSERT_EQ(raw.code, StatusCode::OK) << raw.message;
  user::CreateAccountResponse reply;
  ASSERT_TRUE(reply.ParseFromString(raw.bodies.at(0)));

  auto stored = stack.store().all<store::Account>();
  ASSERT_EQ(stored.size(), 1u);
  const store::Account& record = stored[0];
  // The chosen id is not kept: the store request carries an empty id (checked on `sent`), and the
  // record holds a new one.
  EXPECT_NE(record.id(), "chosen-id");
  EXPECT_FALSE(record.id().empty());
  EXPECT_FALSE(record.email_confirmed());
  EXPECT_TRUE(record.role_ids().empty());
  EXPECT_TRUE(record.team_ids().empty());
  EXPECT_TRUE(record.service_instance_ids().empty());
  EXPECT_TRUE(record.linked_account_ids().empty());
  auto sent = request_of<store::CreateAccountRequest>(stack.calls(kStore + "CreateAccount").at(0)).account();
  EXPECT_EQ(sent.id(), "");
  EXPECT_FALSE(sent.has_created_at() || sent.has_updated_at() || sent.has_deleted_at());
  EXPECT_EQ(sent.email(), "jane@example.com");
  EXPECT_EQ(sent.username(), "jane");
  EXPECT_EQ(sent.first(), "Jane");
  EXPECT_EQ(sent.last(), "Doe");
  // A bcrypt hash is 60 characters; the "$2b$12$" prefix marks version 2b at cost 12.
  EXPECT_EQ(record.hashed_password().size(), 60u);
  EXPECT_TRUE(record.hashed_password().starts_with("$2b$12$"));
  EXPECT_TRUE(zorvan::bcrypt::verify("hunter2", record.hashed_password()));

  EXPECT_EQ(reply.account().id(), record.id());
  EXPECT_EQ(reply.account().email(), "jane@example.com");
  EXPECT_FALSE(reply.account().email_confirmed());
  // The whole reply body is searched for the hash bytes, so no field of the reply can carry it.
  EXPECT_EQ(raw.bodies[0].find(record.hashed_password()), std::string::npos);

  auto mail = smtp.wait_for(1);
  ASSERT_EQ(mail.size(), 1u);
  // The message travelled over TLS, and the envelope sender and header sender are both "concierge"
  // at the configured email domain.
  EXPECT_TRUE(mail[0]["tls"].get<bool>());
  EXPECT_EQ(mail[0]["mail_from"], "concierge@example.test");
  EXPECT_EQ(mail[0]["rcpt_tos"], nlohmann::json::array({"jane@example.com"}));
  EXPECT_EQ(mail[0]["from"], "concierge@example.test");
  EXPECT_EQ(mail[0]["to_name"], "Jane Doe");
  EXPECT_EQ(mail[0]["to_addr"], "jane@example.com");
  EXPECT_EQ(mail[0]["subject"], "Confirm your email address for example.test");
  EXPECT_EQ(mail[0]["content_type"], "text/html");
  EXPECT_EQ(mail[0]["charset"], "utf-8");
  // The HTML body follows the blank line after the headers, with CRLF line ends. The link is the
  // console URL, "/action/confirm-email/", the id, a dot and the HMAC signature.
  const std::string body = "<html><body>\r\nPlease click <a href=\"https://console.example.test/action/confirm-email/" +
                           link_text(record.id()) + "\">here</a>\r\nto confirm your email address.\r\n</body></html>";
  std::string data = mail[0]["raw"];
  EXPECT_NE(data.find("\r\n\r\n" + body), std::string::npos) << data;
}

// People signing up at once from as many connections, on a server whose one
// completion queue has the smallest part of the strangers' budget: every
// sign-up's small body fits, so each is served while the others hash, write
// and send their e-mail.
TEST_F(AccountsTest, ABurstOfSignUpsFromManyConnectionsIsServedWhole) {
  SmtpServer smtp;
  settings.smtp_url = smtp.url();
  // Resetting `server` stops the fixture's server, so that one with the custom options below can
  // take its place under the same backends.
  server.reset();
  // One thread and a strangers budget of zero bytes. The test passes only if each small sign-up
  // body is still admitted under the smallest budget.
  auto started = zorvan::user_server::Server::start(
      "127.0.0.1:0", backends, &zorvan::user_server::authorize::authenticate,
      zorvan::user_server::Server::Options{.threads = 1, .strangers = {.bytes = 0}, .settings = settings});
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);

  constexpr int kPeople = 64;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kPeople; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection each
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->port()),
                                                 grpc::InsecureChannelCredentials(), args));
    // Each channel is connected before any thread starts, with a 10 s limit per connection.
    ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  }
  std::vector<zorvan::testing::Reply> replies(kPeople);
  std::atomic<int> ready{0};
  std::vector<std::thread> people;
  for (int i = 0; i < kPeople; ++i) {
    people.emplace_back([&, i] {
      const std::string name = "person" + std::to_string(i);
      user::Account account = applicant(name + "@example.com");
      account.set_username(name);
      // A spin barrier: each thread builds its request and then yields until all 64 are ready, so
      // the calls go out together.
      ++ready;
      while (ready < kPeople) std::this_thread::yield();
      // Each thread writes only its own slot of `replies`, so no lock is needed; the joins below
      // make the writes visible.
      replies[i] = zorvan::testing::raw_call(channels[i], "/zorvan.user.v1.User/CreateAccount",
                                             {sign_up(account).SerializeAsString()});
    });
  }
  for (auto& person : people) person.join();
  for (int i = 0; i < kPeople; ++i) EXPECT_EQ(replies[i].code, StatusCode::OK) << i << ": " << replies[i].message;
  // Every sign-up stored one account, since each person has a different username and address.
  EXPECT_EQ(stack.store().all<store::Account>().size(), std::size_t{kPeople});
  // All 64 confirmation mails must arrive; the second argument gives wait_for 60 s here.
  EXPECT_EQ(smtp.wait_for(kPeople, std::chrono::seconds(60)).size(), std::size_t{kPeople});
}

TEST_F(AccountsTest, SignUpWithAnEmptyPasswordAndASlashAfterTheConsoleUrl) {
  SmtpServer smtp;
  change_settings([&](zorvan::Settings& s) {
    s.smtp_url = smtp.url();
    // The trailing slash is kept, so the link below has a double slash: the URL and path are
    // joined, not normalised.
    s.console_url = "http://localhost:4200/";
  });
  // An empty password is accepted and hashed like any other, as the verify below shows.
  ASSERT_TRUE(call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(applicant(), "")));
  auto record = stack.store().all<store::Account>().at(0);
  EXPECT_TRUE(zorvan::bcrypt::verify("", record.hashed_password()));
  auto mail = smtp.wait_for(1);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0]["raw"].get<std::string>().find("href=\"http://localhost:4200//action/confirm-email/" + link_text(record.id()) + "\""),
            std::string::npos);
}

struct MailFailureCase {
  std::string name;
  std::optional<std::string> smtp_url;  // nullopt: unset; "{}" stands for the test server's URL
  user::Account account;
  StatusCode code;
  std::string message;                    // empty: any text
  std::vector<std::string> records = {};  // records expected, as prefixes
};

TEST_F(AccountsTest, SignUpMailFailuresKeepTheStoredAccount) {
  SmtpServer smtp;
  // The cases differ in how mail fails. The account is stored in every case. An unset or invalid
  // setting fails the call, while a refused delivery still answers OK and only logs.
  const std::vector<MailFailureCase> cases = {
      {"SMTP_URL unset", std::nullopt, applicant(), StatusCode::UNAVAILABLE, "Email services are not configured"},
      {"SMTP_URL rejected", "", applicant(), StatusCode::INVALID_ARGUMENT, "",
       {"[ERROR zorvan_user_server::mailer] Invalid SMTP_URL err="}},
      {"server unreachable", "smtp://127.0.0.1:1", applicant(), StatusCode::INVALID_ARGUMENT, "",
       {"[ERROR zorvan_user_server::mailer] Failed testing smtp connection err="}},
      {"delivery refused", "{}", applicant("reject-me@example.com"), StatusCode::OK, "",
       {"[ERROR zorvan_user_server::v1::accounts] Failed sending confirmation email: status: Internal, message: \""}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of 1 below is this case's account.
    stack.store().clear();
    // nullopt stays unset, "{}" becomes the live server's URL, and any other text, the empty one
    // included, is used as written.
    use_smtp_url(!c.smtp_url ? std::nullopt : *c.smtp_url == "{}" ? std::optional(smtp.url()) : c.smtp_url);
    StderrCapture log;
    auto reply = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(c.account));
    // Compares status codes, with success counting as OK.
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.name;
    if (!c.message.empty() && !reply) EXPECT_EQ(reply.error().error_message(), c.message) << c.name;
    EXPECT_EQ(stack.store().all<store::Account>().size(), 1u) << c.name;
    std::vector<std::string> got;
    for (auto& r : log.records())
      if (r.find("ERROR") != std::string::npos) got.push_back(r);
    ASSERT_EQ(got.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.records[i])) << got[i];
  }
  // The refused delivery leaves no message at the server either.
  EXPECT_TRUE(smtp.messages().empty());
}

// A name that cannot stand in the confirmation e-mail's recipient is refused
// before anything is written, whether or not mail is configured.
TEST_F(AccountsTest, SignUpRefusesARecipientBeforeStoringAnything) {
  SmtpServer smtp;
  struct Case {
    std::string name;
    std::function<void(user::Account&)> change;
  };
  // Each name carries a line break or a quote, a character that would change the recipient header.
  // One case tries to append a whole header line.
  const std::vector<Case> cases = {
      {"line break in the first name", [](user::Account& a) { a.set_first("Ja\nne"); }},
      {"carriage return and line feed in the first name", [](user::Account& a) { a.set_first("Jane\r\nBcc: x@y.z"); }},
      {"line break in the last name", [](user::Account& a) { a.set_last("Do\ne"); }},
      {"quote in the first name", [](user::Account& a) { a.set_first("Ja\"ne"); }},
  };
  const std::string configured = smtp.url();
  for (const auto& c : cases) {
    // Each case runs twice, with mail configured and with SMTP_URL unset; a null pointer marks the
    // unset run.
    for (const char* smtp_url : {configured.c_str(), static_cast<const char*>(nullptr)}) {
      const std::string name = c.name + (smtp_url ? ", mail configured" : ", SMTP_URL unset");
      use_smtp_url(smtp_url ? std::optional<std::string>(smtp_url) : std::nullopt);
      // Cleared after the restart, so the checks below see only this sign-up's calls.
      stack.clear_calls();
      user::Account account = applicant();
      c.change(account);
      StderrCapture log;
      auto reply = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(account));
      ASSERT_FALSE(reply) << name;
      EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << name;
      EXPECT_EQ(reply.error().error_message(), "The account's name and e-mail address do not form a valid recipient")
          << name;
      EXPECT_TRUE(stack.calls(kStore + "CreateAccount").empty()) << name;
      // The recipient is checked before any store call at all, not only before CreateAccount.
      EXPECT_TRUE(stack.calls().empty()) << name << ": the store is not asked";
      EXPECT_TRUE(stack.store().all<store::Account>().empty()) << name;
      // Nothing is logged under accounts either; the refusal is silent.
      EXPECT_TRUE(records_of(log, "accounts").empty()) << name;
    }
  }
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(AccountsTest, SignUpStoreFailures) {
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  // Only the next CreateAccount fails, and the store's code and text reach the caller unchanged.
  stack.fail_next(kStore + "CreateAccount", grpc::Status(StatusCode::ALREADY_EXISTS, "taken"));
  auto refused = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(applicant()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(refused.error().error_message(), "taken");

  // An OK store reply with no message becomes INTERNAL. Neither failure sends any mail.
  stack.answer_without_message(kStore + "CreateAccount");
  auto empty = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(applicant()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(empty.error().error_message(), "Missing response message.");
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(AccountsTest, StoreRepliesWithoutTheAccountAreInternal) {
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  seed("alice");
  user::FindAccountRequest find;
  find.set_id("alice");
  struct Case {
    std::string rpc;
    std::string caller;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"CreateAccount", "", sign_up(applicant()).SerializeAsString()},
      {"FindAccount", "alice", find.SerializeAsString()},
  };
  for (const auto& c : cases) {
    // Here the store answers, but its message lacks the account. Both RPCs turn that into the same
    // INTERNAL text, which differs from the missing-message text above.
    stack.answer_empty(kStore + c.rpc);
    auto raw = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/" + c.rpc, {c.body},
                                         c.caller.empty() ? std::multimap<std::string, std::string>{}
                                                          : zorvan::testing::bearer(c.caller));
    EXPECT_EQ(raw.code, StatusCode::INTERNAL) << c.rpc;
    EXPECT_EQ(raw.message, "Store answered without an account") << c.rpc;
  }
  EXPECT_TRUE(smtp.messages().empty()) << "no confirmation without a stored account";
}

TEST_F(AccountsTest, ConfirmationLinkEncodesIdsOutsideTheIdAlphabet) {
  user::Account account = applicant();
  account.set_id("c0fm-uk_2B/../x y\"<>");
  auto message = zorvan::user_server::v1::accounts::confirmation_email(account, settings);
  ASSERT_TRUE(message);
  // Characters outside letters, digits, '-' and '_' are percent-encoded, '.' included, so the dot
  // after the id stays the only separator. The signature is computed over the raw id.
  EXPECT_NE(message->body.find("/action/confirm-email/c0fm-uk_2B%2F%2E%2E%2Fx%20y%22%3C%3E." +
                               signature_of(account.id(), kServerKey) + "\">here</a>"),
            std::string::npos)
      << message->body;
  // Percent-decoding the link and verifying it gives back the original id.
  EXPECT_EQ(accounts::verified_account_id(link_text_in(message->body), kServerKey), account.id());
  EXPECT_EQ(message->from.address.text(), "concierge@example.test");
  EXPECT_EQ(message->to.name, "Jane Doe");
}

TEST_F(AccountsTest, ConfirmationNeedsAValidSender) {
  // A domain containing spaces makes no valid sender, and building the mail fails as INTERNAL.
  settings.email_domain = "not a domain";
  auto message = zorvan::user_server::v1::accounts::confirmation_email(applicant(), settings);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().error_code(), StatusCode::INTERNAL);
}

// ---- confirmation and enrolment

struct ConfirmMailCase {
  std::string name;
  const char* smtp_url;  // null: unset
  StatusCode code;
  std::string message;   // empty: any text
  std::string record;    // the error record expected, as a prefix; empty: none
};

TEST_F(AccountsTest, ConfirmationNeedsWorkingMail) {
  seed("alice");
  // Confirmation needs working mail as well. The check fails before the store is read or written,
  // and the account stays unconfirmed.
  const std::vector<ConfirmMailCase> cases = {
      {"SMTP_URL unset", nullptr, StatusCode::UNAVAILABLE, "Email services are not configured", ""},
      {"SMTP_URL rejected", "", StatusCode::INVALID_ARGUMENT, "", "[ERROR zorvan_user_server::mailer] Invalid SMTP_URL err="},
      {"server unreachable", "smtp://127.0.0.1:1", StatusCode::INVALID_ARGUMENT, "",
       "[ERROR zorvan_user_server::mailer] Failed testing smtp connection err="},
  };
  for (const auto& c : cases) {
    use_smtp_url(c.smtp_url ? std::optional<std::string>(c.smtp_url) : std::nullopt);
    stack.clear_calls();
    user::AfterConfirmEmailRequest request;
    // The bare id carries no signature, yet the errors below are mail errors, so the mail check
    // runs first.
    request.set_account_id("alice");
    StderrCapture log;
    auto reply = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().error_code(), c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(reply.error().error_message(), c.message) << c.name;
    auto records = log.records();
    // The unset case logs nothing; each of the others logs exactly one record, an ERROR.
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_TRUE(records[0].starts_with(c.record)) << records[0];
    }
    EXPECT_TRUE(stack.calls().empty()) << c.name << ": nothing read or written";
    EXPECT_FALSE(stack.store().get<store::Account>("alice")->email_confirmed()) << c.name;
  }
}

TEST_F(AccountsTest, ConfirmationMarksTheAccountAndEnrolsItOnce) {
  seed("alice");
  // A snapshot taken before confirming, to show that the update changes only the flag.
  const store::Account before = *stack.store().get<store::Account>("alice");
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  user::AfterConfirmEmailRequest request;
  // The signed link text as the e-mail carries it, not the bare id.
  request.set_account_id(link_text("alice"));

  StderrCapture log;
  auto raw = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/AfterConfirmEmail", {request.SerializeAsString()});
  ASSERT_EQ(raw.code, StatusCode::OK) << raw.message;
  ASSERT_EQ(raw.bodies.size(), 1u);
  // The response is an empty message, so its serialized body is the empty string.
  EXPECT_EQ(raw.bodies[0], "");

  EXPECT_TRUE(stack.store().get<store::Account>("alice")->email_confirmed());
  store::Account written = request_of<store::UpdateAccountRequest>(stack.calls(kStore + "UpdateAccount").at(0)).account();
  EXPECT_TRUE(written.email_confirmed());
  // With the flag reset, the written record can be compared byte for byte with the snapshot.
  written.set_email_confirmed(false);
  EXPECT_EQ(written.SerializeAsString(), before.SerializeAsString()) << "every other field, the hash included, as read";

  auto instances = stack.store().all<store::ServiceInstance>();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].service_id(), offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID);
  EXPECT_EQ(instances[0].plan_id(), offerings::VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID);
  // The instance is created by the admin account and owned by the confirming user.
  EXPECT_EQ(instances[0].created_by_account_id(), kAdmin);
  EXPECT_EQ(instances[0].owner_account_id(), "alice");
  auto sent = request_of<store::CreateServiceInstanceRequest>(stack.calls(kStore + "CreateServiceInstance").at(0));
  store::ServiceInstance expected;
  // The ids are written out, so the whole request sent to the store is compared with a fixed
  // expected message.
  expected.set_service_id("c0fmuk2btmiltagla5d0");
  expected.set_plan_id("c0fmvjibtmiltagla5dg");
  expected.set_created_by_account_id(kAdmin);
  expected.set_owner_account_id("alice");
  EXPECT_EQ(sent.service_instance().SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(records_of(log, "after_confirm_email"),
            std::vector<std::string>{"[INFO  zorvan_user_server::v1::after_confirm_email] User enrolled in default service plan"});

  // A second call finds the account confirmed and changes nothing.
  ASSERT_TRUE(call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request));
  // The counts stay at one: no second UpdateAccount or CreateServiceInstance was sent.
  EXPECT_EQ(store_calls("UpdateAccount"), 1u);
  EXPECT_EQ(store_calls("CreateServiceInstance"), 1u);
  EXPECT_TRUE(smtp.messages().empty()) << "confirmation sends no mail";
}

TEST_F(AccountsTest, ConfirmationFailures) {
  seed("alice");
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  user::AfterConfirmEmailRequest request;

  // A correctly signed id with no stored account gives NOT_FOUND.
  request.set_account_id(link_text("nobody"));
  auto unknown = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);

  request.set_account_id(link_text("alice"));
  // When the update fails, its text reaches the caller and the flag stays unset.
  stack.fail_next(kStore + "UpdateAccount", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto not_written = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
  ASSERT_FALSE(not_written);
  EXPECT_EQ(not_written.error().error_message(), "store down");
  EXPECT_FALSE(stack.store().get<store::Account>("alice")->email_confirmed());

  // Enrolment fails: the account stays confirmed and is never enrolled later.
  stack.fail_next(kStore + "CreateServiceInstance", grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "quota"));
  auto not_enrolled = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
  ASSERT_FALSE(not_enrolled);
  EXPECT_EQ(not_enrolled.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(not_enrolled.error().error_message(), "quota");
  EXPECT_TRUE(stack.store().get<store::Account>("alice")->email_confirmed());
  // The retry answers OK, and no service instance is ever created.
  ASSERT_TRUE(call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request));
  EXPECT_TRUE(stack.store().all<store::ServiceInstance>().empty());
}

// Only the text of the e-mail's link confirms. Whatever else the console passes
// is answered as an unknown account is, and the store is not asked at all.
TEST_F(AccountsTest, ConfirmationRefusesTextsWithoutTheLinksSignature) {
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  // Anyone may sign up with another person's address; the reply holds the id.
  auto signed_up = call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(applicant()));
  ASSERT_TRUE(signed_up) << signed_up.error().error_message();
  const std::string id = signed_up->account().id();
  ASSERT_EQ(smtp.wait_for(1).size(), 1u);
  const std::string link = link_text(id);
  // The signature begins right after the id and its dot.
  const std::string signature = link.substr(id.size() + 1);
  std::string tampered = link;
  // Changing the first signature character to another base64url letter breaks the signature but
  // keeps its length.
  tampered[id.size() + 1] = tampered[id.size() + 1] == 'A' ? 'B' : 'A';

  // How an unknown account is answered.
  user::AfterConfirmEmailRequest request;
  request.set_account_id(link_text("nobody"));
  // Optional, so each case can start a fresh capture with emplace and the last one can be ended
  // with reset.
  std::optional<StderrCapture> log;
  log.emplace();
  auto unknown = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error().error_message(), "Account not found");
  // These records are the reference: every refused text must log exactly what an unknown account
  // logs.
  const std::vector<std::string> unknown_records = log->records();

  struct Case {
    std::string name;
    std::string text;
  };
  // Each text differs from the real link in one way: no signature, the wrong key, another id's
  // signature, a missing separator, empty, or extra characters after it.
  const std::vector<Case> cases = {
      {"the bare id of the sign-up reply", id},
      {"a tampered signature", tampered},
      {"a signature under another key", id + "." + signature_of(id, "another key")},
      {"the signature of another id", id + "." + signature_of("nobody", kServerKey)},
      {"no dot", id + signature},
      {"an empty text", ""},
      {"a padded signature", link + "="},
      {"a dot after the signature", link + "."},
  };
  for (const auto& c : cases) {
    stack.clear_calls();
    request.set_account_id(c.text);
    log.emplace();
    auto reply = call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().error_code(), unknown.error().error_code()) << c.name;
    EXPECT_EQ(reply.error().error_message(), unknown.error().error_message()) << c.name;
    // The logs match too, so a refusal cannot be told apart from an unknown account even in the
    // records.
    EXPECT_EQ(log->records(), unknown_records) << c.name;
    EXPECT_TRUE(stack.calls(kStore + "UpdateAccount").empty()) << c.name;
    EXPECT_TRUE(stack.calls().empty()) << c.name << ": no store call";
    EXPECT_FALSE(stack.store().get<store::Account>(id)->email_confirmed()) << c.name;
  }
  log.reset();

  // The untouched link still confirms after all the refusals.
  request.set_account_id(link);
  ASSERT_TRUE(call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", request));
  EXPECT_TRUE(stack.store().get<store::Account>(id)->email_confirmed());
}

TEST(ConfirmationLinks, SignedIdsVerifyUnderTheirKeyOnly) {
  const std::string key = "first key";
  const std::string alice = accounts::signed_account_id("alice", key);
  EXPECT_EQ(alice, "alice." + signature_of("alice", key));
  // "alice." is 6 characters, so substr(6) is the signature alone.
  const std::string signature = alice.substr(6);
  // 32 bytes are 256 bits; at 6 bits per character that needs 43 characters, with no padding.
  EXPECT_EQ(signature.size(), 43u) << "32 bytes, no padding";
  std::string tampered = alice;
  tampered[6] = tampered[6] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> id;
  };
  // Verification splits at the last dot, so ids may hold dots and any id text round-trips once
  // signed. Anything other than exactly id, dot and signature under this key gives nullopt.
  const std::vector<Case> cases = {
      {"signed", alice, "alice"},
      {"an id with dots: everything before the last", accounts::signed_account_id("a.b.c", key), "a.b.c"},
      {"an id outside the link alphabet", accounts::signed_account_id("x y/\"<>%", key), "x y/\"<>%"},
      {"an empty id", accounts::signed_account_id("", key), ""},
      {"the bare id", "alice", std::nullopt},
      {"an empty text", "", std::nullopt},
      {"no dot", "alice" + signature, std::nullopt},
      {"no signature", "alice.", std::nullopt},
      {"a tampered signature", tampered, std::nullopt},
      {"another key", accounts::signed_account_id("alice", "second key"), std::nullopt},
      {"another id's signature", "bob." + signature, std::nullopt},
      {"the id with a dot added", "alice.." + signature, std::nullopt},
      {"a padded signature", alice + "=", std::nullopt},
      {"a truncated signature", alice.substr(0, alice.size() - 1), std::nullopt},
      {"a dot after the signature", alice + ".", std::nullopt},
  };
  // verified_account_id returns the id on success and nullopt on any refusal.
  for (const auto& c : cases) EXPECT_EQ(accounts::verified_account_id(c.text, key), c.id) << c.name;
}

TEST(ConfirmationLinks, KeyIsItsOwnSettingElseTheAccessTokenKey) {
  // Neither EMAIL_CONFIRMATION_SECRET nor JWT_SECRET set: the built-in key
  // signs (start-up warns about it).
  const zorvan::Settings unset = zorvan::user_server::read_settings([](const char*) { return nullptr; });
  const std::string& process_key = unset.email_confirmation_secret;
  // The confirmation key falls back to the access-token key, which here is the built-in one.
  EXPECT_EQ(process_key, unset.jwt_secret);
  EXPECT_TRUE(credentials::is_built_in_key(process_key));

  struct Case {
    std::string name;
    const char* value;       // null: unset
    const char* jwt_secret;  // null: unset
    std::string key;
    bool built_in;
  };
  // An empty EMAIL_CONFIRMATION_SECRET counts as unset. JWT_SECRET is used only when the
  // confirmation secret is missing, and then the key is no longer built in.
  const std::vector<Case> cases = {
      {"unset", nullptr, nullptr, unset.jwt_secret, true},
      {"empty", "", nullptr, unset.jwt_secret, true},
      {"set", "s3cret", nullptr, "s3cret", false},
      {"unset, with an access token key", nullptr, "jwt-key", "jwt-key", false},
      {"set, with an access token key", "s3cret", "jwt-key", "s3cret", false},
  };
  for (const auto& c : cases) {
    const zorvan::Settings settings = zorvan::user_server::read_settings([&](const char* name) -> const char* {
      if (std::string_view(name) == "EMAIL_CONFIRMATION_SECRET") return c.value;
      if (std::string_view(name) == "JWT_SECRET") return c.jwt_secret;
      return nullptr;
    });
    const std::string& key = settings.email_confirmation_secret;
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(credentials::is_built_in_key(key), c.built_in) << c.name;
  }

  // What one key signed, the other does not accept.
  const std::string own = "s3cret";
  // Signatures do not cross keys in either direction.
  EXPECT_FALSE(accounts::verified_account_id(accounts::signed_account_id("alice", own), process_key));
  EXPECT_FALSE(accounts::verified_account_id(accounts::signed_account_id("alice", process_key), own));
}

// ---- lookups

struct FindCase {
  std::string caller;  // "" calls without credentials
  std::string id;
  StatusCode code;
  std::string message = {};
  std::vector<std::string> records = {};
};

TEST_F(AccountsTest, FindAccountReadRule) {
  seed("alice");
  seed("bob");
  zorvan::testing::sign_in(stack, kAdmin);
  // "ALICE" signs in as a caller of its own, showing that ids are compared case-sensitively.
  zorvan::testing::sign_in(stack, "ALICE");
  // The account itself and the admin may read. Anyone else, even an id that differs only in case,
  // is denied with a WARN record. An unknown or empty id is NOT_FOUND even for another caller, so
  // a missing account is reported before the read rule applies.
  const std::vector<FindCase> cases = {
      {"alice", "alice", StatusCode::OK},
      {kAdmin, "alice", StatusCode::OK},
      {"bob", "alice", StatusCode::PERMISSION_DENIED, "Permission denied",
       {"[WARN  zorvan_user_server::v1::accounts] Unauthorized attempt to access an account account=bob"}},
      {"ALICE", "alice", StatusCode::PERMISSION_DENIED, "Permission denied",
       {"[WARN  zorvan_user_server::v1::accounts] Unauthorized attempt to access an account account=ALICE"}},
      {"bob", "nobody", StatusCode::NOT_FOUND, "Account not found"},
      {"alice", "", StatusCode::NOT_FOUND, "Account not found"},
      {"", "alice", StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    user::FindAccountRequest request;
    request.set_id(c.id);
    StderrCapture log;
    auto raw = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindAccount", {request.SerializeAsString()},
                                         c.caller.empty() ? std::multimap<std::string, std::string>{}
                                                          : zorvan::testing::bearer(c.caller));
    EXPECT_EQ(raw.code, c.code) << c.caller << " reads " << c.id;
    if (!c.message.empty()) EXPECT_EQ(raw.message, c.message);
    EXPECT_EQ(records_of(log, "accounts"), c.records) << c.caller << " reads " << c.id;
    // Bodies are parsed only for successful reads.
    if (c.code != StatusCode::OK) continue;
    user::FindAccountResponse reply;
    ASSERT_TRUE(reply.ParseFromString(raw.bodies.at(0)));
    EXPECT_EQ(reply.account().id(), "alice");
    EXPECT_EQ(reply.account().team_ids(0), "team-1");
    // The reply bytes carry no trace of the hash prefix.
    EXPECT_EQ(raw.bodies[0].find("$2b$12$"), std::string::npos);
  }
  // The id goes to the store as it is, even when empty.
  auto finds = stack.calls(kStore + "FindAccount");
  EXPECT_TRUE(std::any_of(finds.begin(), finds.end(),
                          [](const auto& c) { return request_of<store::FindAccountRequest>(c).id().empty(); }));
}

TEST_F(AccountsTest, FindAccountsLeavesOutWhatTheCallerCannotRead) {
  seed("alice");
  seed("bob");
  seed("carol");
  zorvan::testing::sign_in(stack, kAdmin);
  auto ids = [](const user::FindAccountsResponse& reply) {
    std::vector<std::string> out;
    for (const auto& a : reply.accounts()) out.push_back(a.id());
    return out;
  };

  StderrCapture log;
  user::FindAccountsRequest all;
  // The mask asks for the id only, yet the reply keeps every field, as the username check below
  // shows.
  all.mutable_field_mask()->add_paths("id");
  auto mine = call_as<user::FindAccountsResponse>(channel, "bob", "FindAccounts", all);
  ASSERT_TRUE(mine);
  EXPECT_EQ(ids(*mine), std::vector<std::string>{"bob"});
  EXPECT_EQ(mine->accounts(0).username(), "bob") << "the field mask is not applied";
  // This listing logs two accounts records, as many as the accounts it leaves out (alice and
  // carol).
  EXPECT_EQ(records_of(log, "accounts").size(), 2u);

  auto everyone = call_as<user::FindAccountsResponse>(channel, kAdmin, "FindAccounts", all);
  ASSERT_TRUE(everyone);
  EXPECT_EQ(ids(*everyone), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(everyone->SerializeAsString().find("$2b$12$"), std::string::npos);
  // Still two: the admin's full listing logs nothing.
  EXPECT_EQ(records_of(log, "accounts").size(), 2u);

  user::FindAccountsRequest by_email;
  by_email.mutable_filter()->set_email("carol@example.com");
  auto carol = call_as<user::FindAccountsResponse>(channel, kAdmin, "FindAccounts", by_email);
  ASSERT_TRUE(carol);
  EXPECT_EQ(ids(*carol), std::vector<std::string>{"carol"});
  by_email.mutable_filter()->set_email("nobody@example.com");
  auto none = call_as<user::FindAccountsResponse>(channel, "bob", "FindAccounts", by_email);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->accounts().empty());
  // Still two: the filtered listings add no record, bob's empty one included.
  EXPECT_EQ(records_of(log, "accounts").size(), 2u);

  // What reaches the store: the filter with its presence, never a field mask.
  stack.clear_calls();
  user::FindAccountsRequest empty_filter;
  // mutable_filter() alone makes the filter present though empty, and the store request keeps that
  // presence.
  empty_filter.mutable_filter();
  ASSERT_TRUE(call_as<user::FindAccountsResponse>(channel, "bob", "FindAccounts", empty_filter));
  ASSERT_TRUE(call_as<user::FindAccountsResponse>(channel, "bob", "FindAccounts", all));
  auto sent = stack.calls(kStore + "FindAccounts");
  ASSERT_EQ(sent.size(), 2u);
  auto first = request_of<store::FindAccountsRequest>(sent[0]);
  EXPECT_TRUE(first.has_filter());
  EXPECT_FALSE(first.filter().has_email() || first.filter().has_username());
  auto second = request_of<store::FindAccountsRequest>(sent[1]);
  // A request without a filter sends none, and the field mask is never forwarded.
  EXPECT_FALSE(second.has_filter());
  EXPECT_FALSE(second.has_field_mask());

  auto anonymous = call_as<user::FindAccountsResponse>(channel, "", "FindAccounts", all);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

TEST_F(AccountsTest, LookupsWithoutACallerAskNothingOfTheStore) {
  namespace accounts = zorvan::user_server::v1::accounts;
  seed("alice");
  stack.clear_calls();
  // Built by hand rather than through the server, so the Kit is reached with nothing
  // authenticated.
  zorvan::Call call{{}, backends};
  user::FindAccountRequest one;
  one.set_id("alice");
  using Kit = zorvan::user_server::v1::crud::Kit<accounts::AccountFamily>;
  // find_one refuses before any store call, with the same text that find_many gives below.
  auto found = zorvan::block_on(Kit::find_one<user::FindAccountResponse>(call, one));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(found.error().error_message(), "Authentication required");
  const user::FindAccountsRequest all;
  auto listed = zorvan::block_on(Kit::find_many<user::FindAccountsResponse>(call, all));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(listed.error().error_message(), "Authentication required");
  EXPECT_TRUE(stack.calls().empty());
}

// ---- conversions

store::Account full_store_account() {
  // Every field is set, with email present but empty and last absent, so conversions must keep
  // presence as well as values.
  store::Account a;
  a.set_id("acc-1");
  a.set_email("");
  a.set_email_confirmed(true);
  a.set_first("First");
  a.add_linked_account_ids("l1");
  a.add_role_ids("r1");
  a.add_role_ids("r2");
  a.add_service_instance_ids("s1");
  a.add_team_ids("t1");
  a.mutable_created_at()->set_seconds(1);
  a.mutable_deleted_at()->set_seconds(2);
  a.mutable_updated_at()->set_seconds(3);
  a.set_username("user");
  // The length argument keeps the embedded NUL, giving 6 bytes; the plain C-string constructor
  // would stop at 1.
  a.set_hashed_password(std::string("\xff\x00hash", 6));
  return a;
}

TEST(AccountConversions, RoundTripDropsOnlyTheHash) {
  store::Account original = full_store_account();
  user::Account converted = serde::to_user(original);
  // No field of the user form holds the hash bytes.
  EXPECT_EQ(converted.SerializeAsString().find("hash"), std::string::npos);
  EXPECT_TRUE(converted.has_email());
  EXPECT_FALSE(converted.has_last());
  store::Account back = serde::to_store(converted);
  // The user form has no hash, so converting back leaves it empty; once it is restored, the record
  // must match the original exactly.
  EXPECT_TRUE(back.hashed_password().empty());
  back.set_hashed_password(original.hashed_password());
  EXPECT_EQ(back.SerializeAsString(), original.SerializeAsString());
}

TEST(AccountConversions, SameAndAssignOnTheNineImportedFields) {
  const store::Account stored = full_store_account();
  user::Account imported = serde::to_user(stored);
  EXPECT_TRUE(serde::same(imported, stored));

  // Changing only timestamps and the id keeps `same` true, because those fields are not compared.
  user::Account times_only = imported;
  times_only.mutable_created_at()->set_seconds(99);
  times_only.set_id("other");
  EXPECT_TRUE(serde::same(times_only, stored));

  struct Change {
    std::string name;
    std::function<void(user::Account&)> apply;
  };
  // Each change touches one compared field. Presence counts (an absent e-mail, a last name set to
  // empty), and so does the order of repeated ids.
  const std::vector<Change> changes = {
      {"email absent", [](user::Account& a) { a.clear_email(); }},
      {"first empty", [](user::Account& a) { a.set_first(""); }},
      {"last present", [](user::Account& a) { a.set_last(""); }},
      {"flag", [](user::Account& a) { a.set_email_confirmed(false); }},
      {"role order", [](user::Account& a) { a.mutable_role_ids()->SwapElements(0, 1); }},
      {"team list", [](user::Account& a) { a.add_team_ids("t2"); }},
      {"linked list", [](user::Account& a) { a.clear_linked_account_ids(); }},
      {"instances", [](user::Account& a) { a.set_service_instance_ids(0, "s2"); }},
      {"username", [](user::Account& a) { a.set_username("other"); }},
  };
  for (const auto& c : changes) {
    user::Account changed = imported;
    c.apply(changed);
    EXPECT_FALSE(serde::same(changed, stored)) << c.name;
    // assign copies the compared fields onto the stored record and leaves its id, hash and
    // timestamps as they were.
    store::Account target = stored;
    serde::assign(target, serde::to_store(changed));
    EXPECT_TRUE(serde::same(changed, target)) << c.name;
    EXPECT_EQ(target.id(), stored.id()) << c.name;
    EXPECT_EQ(target.hashed_password(), stored.hashed_password()) << c.name;
    EXPECT_EQ(target.created_at().seconds(), 1) << c.name;
    EXPECT_EQ(target.deleted_at().seconds(), 2) << c.name;
    EXPECT_EQ(target.updated_at().seconds(), 3) << c.name;
  }
}

}  // namespace

namespace {

// The road a newcomer takes: sign up, follow the link of the e-mail, then
// sign in with Basic credentials.
TEST_F(AccountsTest, SignUpConfirmThenSignInWithBasicCredentials) {
  SmtpServer smtp;
  use_smtp_url(smtp.url());
  // Basic credentials are base64 of "user:password", encoded here by hand with '=' padding, apart
  // from the server's code.
  auto basic = [](const std::string& credentials) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
      // Three bytes form one 24-bit group; missing bytes count as zero and their characters become
      // '='. "jane:hunter2" is 12 bytes, so it becomes 16 characters with no padding.
      unsigned v = static_cast<unsigned char>(credentials[i]) << 16;
      if (i + 1 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 1]) << 8;
      if (i + 2 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 2]);
      out += alphabet[v >> 18 & 63];
      out += alphabet[v >> 12 & 63];
      out += i + 1 < credentials.size() ? alphabet[v >> 6 & 63] : '=';
      out += i + 2 < credentials.size() ? alphabet[v & 63] : '=';
    }
    return std::multimap<std::string, std::string>{{"authorization", "Basic " + out}};
  };

  auto signed_up = zorvan::testing::call_as<user::CreateAccountResponse>(channel, "", "CreateAccount", sign_up(applicant()));
  ASSERT_TRUE(signed_up) << signed_up.error().error_message();
  const std::string id = signed_up->account().id();
  auto mail = smtp.wait_for(1);
  ASSERT_EQ(mail.size(), 1u);

  user::FindAccountRequest find;
  find.set_id(id);
  // Before confirmation, the correct username and password are refused as unauthenticated.
  auto before = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindAccount", {find.SerializeAsString()},
                                          basic("jane:hunter2"));
  EXPECT_EQ(before.code, StatusCode::UNAUTHENTICATED);

  // The console passes on what the e-mail's link carries.
  user::AfterConfirmEmailRequest confirm;
  // The console passes on the percent-decoded last segment of the mail's link.
  confirm.set_account_id(link_text_in(mail[0]["raw"].get<std::string>()));
  // The link text is the id, a dot and then the signature.
  EXPECT_TRUE(confirm.account_id().starts_with(id + ".")) << confirm.account_id();
  ASSERT_TRUE(zorvan::testing::call_as<user::AfterConfirmEmailResponse>(channel, "", "AfterConfirmEmail", confirm));

  auto after = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindAccount", {find.SerializeAsString()},
                                         basic("jane:hunter2"));
  // After confirmation, the same credentials read the account.
  ASSERT_EQ(after.code, StatusCode::OK) << after.message;
  user::FindAccountResponse found;
  ASSERT_TRUE(found.ParseFromString(after.bodies.at(0)));
  EXPECT_EQ(found.account().id(), id);
  EXPECT_TRUE(found.account().email_confirmed());
}

}  // namespace
