// E-mail addresses, message rendering and the SMTP mailer against a real
// local SMTP server.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/text/email_address.hpp"
#include "server/clients/mailer.hpp"
#include "support/smtp_server.hpp"
#include "support/stderr_capture.hpp"

namespace {

namespace ea = zorvan::user_server::email_address;
namespace mailer = zorvan::user_server::mailer;
using grpc::StatusCode;
using zorvan::testing::SmtpServer;
using zorvan::testing::StderrCapture;
using zorvan::testing::TestCa;

// ---- addresses

struct AddressCase {
  std::string text;
  bool valid;
  // canonical stays empty for invalid cases, since it is only compared when parsing succeeds.
  std::string canonical = {};  // local@domain as an envelope writes it
};

TEST(EmailAddress, StrictGrammar) {
  // In these cases the canonical form drops comments and surrounding spaces. It removes the quotes
  // from a quoted local part only when the part needs none: "plain" loses them, "john doe" and the
  // empty "" keep them.
  const std::vector<AddressCase> cases = {
      {"a@b", true, "a@b"},
      {"jane.doe@example.com", true, "jane.doe@example.com"},
      {"first.last+tag@sub.example.co.uk", true, "first.last+tag@sub.example.co.uk"},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true, "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"\"john doe\"@example.com", true, "\"john doe\"@example.com"},
      {"\"plain\"@example.com", true, "plain@example.com"},
      {"\"a\\\"b\"@example.com", true, "\"a\\\"b\"@example.com"},
      {"\"\"@example.com", true, "\"\"@example.com"},
      {"user@[192.168.0.1]", true, "user@[192.168.0.1]"},
      {"user@[IPv6:2001:db8::1]", true, "user@[IPv6:2001:db8::1]"},
      {"(comment)user@example.com", true, "user@example.com"},
      {"user(a (nested) comment)@example.com", true, "user@example.com"},
      {" user@example.com ", true, "user@example.com"},
      {"jörg@bücher.example", true, "jörg@bücher.example"},
      {"", false},
      {"plainaddress", false},
      {"@example.com", false},
      {"user@", false},
      {"user@@example.com", false},
      {"a@b@c", false},
      {".user@example.com", false},
      {"user.@example.com", false},
      {"us..er@example.com", false},
      {"user@example..com", false},
      {"user@.example.com", false},
      {"user@example.com.", false},
      {"us er@example.com", false},
      {"user@exa mple.com", false},
      {"Jane <jane@example.com>", false},
      {"<jane@example.com>", false},
      {"jane@example.com, joe@example.com", false},
      {"user@[1.2.3.4", false},
      {"\"unterminated@example.com", false},
      {"user(unclosed@example.com", false},
      {"us\"er\"@example.com", false},
      // Obsolete forms: spaces around dots, a local part of words, control
      // characters in quoted pairs, folding without white space after it.
      {"user . name@example.com", false},
      {"\"a\".\"b\"@example.com", false},
      {"user@example . com", false},
      {"\"a\\\x01\"@example.com", false},
      {"user@example.com\r\n", false},
      {"\xff@example.com", false},
  };
  for (const auto& c : cases) {
    auto parsed = ea::parse_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    // Both conditions are checked, so a wrongly accepted invalid case reports only the validity
    // mismatch. It is not also compared against an empty canonical.
    if (parsed && c.valid) EXPECT_EQ(parsed->text(), c.canonical) << c.text;
  }
}

TEST(EmailAddress, DeepCommentsAreRefusedNotOverflowed) {
  // This is 100000 unclosed opening parentheses. The test passes only if parse_address returns
  // empty rather than crashing at this depth.
  std::string text = "user" + std::string(100000, '(') + "@example.com";
  EXPECT_FALSE(ea::parse_address(text));
}

TEST(EmailAddress, Mailboxes) {
  auto named = ea::parse_mailbox("\"Jane Doe\" <jane@example.com>");
  ASSERT_TRUE(named);
  // A quoted display name is returned without its quotes.
  EXPECT_EQ(named->name, "Jane Doe");
  EXPECT_EQ(named->address.text(), "jane@example.com");

  auto words = ea::parse_mailbox("Jane Q. <jane@example.com>");
  EXPECT_FALSE(words) << "a dot in a bare phrase is obsolete";

  auto blank = ea::parse_mailbox("\" \" <jane@example.com>");
  ASSERT_TRUE(blank);
  // A quoted blank name is kept as a single space. That differs from a bare address, whose name is
  // an empty optional.
  EXPECT_EQ(blank->name, " ");

  auto bare = ea::parse_mailbox("concierge@example.com");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->name);
  EXPECT_EQ(bare->address.text(), "concierge@example.com");

  // These cases test, in turn: an unbalanced quote in the name, a missing closing angle bracket,
  // an address without a domain inside the brackets, and a bare address without a domain.
  EXPECT_FALSE(ea::parse_mailbox("\"Ja\"ne Doe\" <jane@example.com>"));
  EXPECT_FALSE(ea::parse_mailbox("\"Jane\" <jane@example.com"));
  EXPECT_FALSE(ea::parse_mailbox("\"Jane\" <jane>"));
  EXPECT_FALSE(ea::parse_mailbox("concierge@"));
}

// ---- rendering

mailer::Message message(const std::string& to_name, const std::string& to_address, const std::string& body) {
  mailer::Message m;
  m.from = *ea::parse_mailbox("concierge@example.com");
  // The recipient is built by quoting to_name, so rendering always gets a named mailbox.
  m.to = *ea::parse_mailbox("\"" + to_name + "\" <" + to_address + ">");
  m.subject = "Hello";
  m.content_type = "text/html; charset=utf-8";
  m.body = body;
  return m;
}

TEST(Render, HeadersAndSevenBitBody) {
  // The body holds a CRLF of its own, checking that it passes through unchanged. Each header is
  // searched with CRLF on both sides so it must stand on a line of its own.
  std::string text = mailer::render(message("Jane Doe", "jane@example.com", "<p>hi</p>\r\nbye"));
  EXPECT_NE(text.find("\r\nFrom: concierge@example.com\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nTo: \"Jane Doe\" <jane@example.com>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSubject: Hello\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << text;
  // An ASCII-only body is sent as 7bit. The blank line separating headers from body comes right
  // after this header.
  EXPECT_NE(text.find("\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>hi</p>\r\nbye"), std::string::npos) << text;
  // Date is the first header of the rendered text.
  EXPECT_TRUE(text.starts_with("Date: ")) << text;
  EXPECT_NE(text.find("\r\nMessage-ID: <"), std::string::npos) << text;
}

TEST(Render, TextThatCannotTravelAsItIsIsEncoded) {
  // A header break inside a name stays inside the encoded name.
  std::string text = mailer::render(message("J\xc3\xb6rg\r\n Bcc: x", "jorg@example.com", "caf\xc3\xa9"));
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nTo: =?utf-8?b?"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Transfer-Encoding: base64\r\n\r\nY2Fmw6k=\r\n"), std::string::npos) << text;
}

// ---- the mailer

class MailerTest : public ::testing::Test {
 protected:
  // Debug level makes debug records visible to the captures in these tests. The destructor sets
  // the level back to Info for later tests.
  MailerTest() { zorvan::log::init(zorvan::log::Level::Debug, false); }
  ~MailerTest() override { zorvan::log::init(zorvan::log::Level::Info, true); }
  // What the mailer reads of the settings: SMTP_URL, set by each test, and
  // SSL_CERT_FILE, the test authority.
  zorvan::Settings settings = [] {
    // Each test starts from settings holding only the test authority's file. smtp_url stays unset
    // until a test sets it.
    zorvan::Settings s;
    s.ssl_cert_file = TestCa::get().ca_file();
    return s;
  }();
};

TEST_F(MailerTest, UnsetUrlIsNotConfigured) {
  settings.smtp_url.reset();
  StderrCapture log;
  auto built = mailer::create(settings);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().error_code(), StatusCode::UNAVAILABLE);
  // An unset URL is UNAVAILABLE and logs nothing, unlike the invalid URLs below, which log an
  // ERROR.
  EXPECT_EQ(built.error().error_message(), "Email services are not configured");
  EXPECT_EQ(log.text(), "");
}

TEST_F(MailerTest, RejectedUrls) {
  // Unlike an unset URL, the empty string counts as given and is rejected as invalid. So are a
  // non-SMTP scheme and an SMTP URL without a host.
  for (const char* value : {"", "not a url", "http://localhost:25", "smtp://"}) {
    settings.smtp_url = value;
    StderrCapture log;
    auto built = mailer::create(settings);
    ASSERT_FALSE(built) << value;
    EXPECT_EQ(built.error().error_code(), StatusCode::INVALID_ARGUMENT) << value;
    EXPECT_FALSE(built.error().error_message().empty()) << value;
    // Exactly one record is logged, carrying the same message the status returns.
    EXPECT_EQ(log.text(), "[ERROR zorvan_user_server::mailer] Invalid SMTP_URL err=" + built.error().error_message() + "\n")
        << value;
  }
}

struct FailedTest {
  std::string name;
  std::function<std::string(const SmtpServer*)> url;  // given the server, if one runs
  std::optional<SmtpServer::Options> server;
  // A null ca leaves SSL_CERT_FILE unset, so only the system roots are available.
  const char* ca;  // SSL_CERT_FILE; null: unset
};

TEST_F(MailerTest, FailedConnectionTests) {
  const std::string trusted = TestCa::get().ca_file();
  const std::string other = TestCa::get().other_ca_file();
  // Every case must fail inside create. The connection is tried while the mailer is built, not at
  // the first send.
  const std::vector<FailedTest> cases = {
      {"nothing listens", [](const SmtpServer*) { return "smtp://127.0.0.1:1"; }, std::nullopt, trusted.c_str()},
      {"no STARTTLS offered", [](const SmtpServer* s) { return s->url(); }, SmtpServer::Options{.tls = false},
       trusted.c_str()},
      {"certificate from another authority", [](const SmtpServer* s) { return s->url(); }, SmtpServer::Options{},
       other.c_str()},
      {"system roots only", [](const SmtpServer* s) { return s->url(); }, SmtpServer::Options{}, nullptr},
      {"wrong password",
       [](const SmtpServer* s) { return s->url("mailer:wr%6Fng-secret"); },
       SmtpServer::Options{.user = "mailer", .password = "right-secret"}, trusted.c_str()},
      {"TLS from the first byte to a STARTTLS server", [](const SmtpServer* s) { return s->url({}, "smtps"); },
       SmtpServer::Options{}, trusted.c_str()},
  };
  for (const auto& c : cases) {
    std::optional<SmtpServer> server;
    // The server lives only for this iteration, so each case starts with a fresh one or none at
    // all.
    if (c.server) server.emplace(*c.server);
    // The URL function gets null when no server was started, as in "nothing listens".
    settings.smtp_url = c.url(server ? &*server : nullptr);
    settings.ssl_cert_file = c.ca ? std::optional<std::string>(c.ca) : std::nullopt;
    StderrCapture log;
    auto built = mailer::create(settings);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().error_code(), StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(log.text(), "[ERROR zorvan_user_server::mailer] Failed testing smtp connection err=" +
                              built.error().error_message() + "\n")
        << c.name;
    // The log must not carry the server password, nor the encoded wrong password as written in the
    // URL.
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(log.text().find("wr%6Fng"), std::string::npos) << c.name;
    // No message may reach the server during a failed setup.
    if (server) EXPECT_TRUE(server->messages().empty()) << c.name;
  }
}

TEST_F(MailerTest, SendsOverStartTls) {
  SmtpServer server;
  settings.smtp_url = server.url();
  auto built = mailer::create(settings);
  ASSERT_TRUE(built) << built.error().error_message();
  // The capture starts after create, so only the send's logging counts, and a successful send logs
  // nothing.
  StderrCapture log;
  ASSERT_TRUE((*built)->send(message("Jane Doe", "jane@example.com", "<p>hi</p>")));
  auto got = server.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // The plain smtp URL still yields a TLS session, upgraded with STARTTLS.
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  EXPECT_EQ(got[0]["mail_from"], "concierge@example.com");
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json::array({"jane@example.com"}));
  EXPECT_EQ(got[0]["to_name"], "Jane Doe");
  // Only the first 9 bytes are compared, the length of the body that was sent.
  EXPECT_EQ(got[0]["body"].get<std::string>().substr(0, 9), "<p>hi</p>");
  EXPECT_EQ(log.text(), "");
}

TEST_F(MailerTest, SendsOverImplicitTlsWithCredentials) {
  SmtpServer server({.implicit_tls = true, .user = "mailer", .password = "p@ss:word"});
  // The server password contains '@' and ':'. The URL therefore carries it percent-encoded in the
  // user info, with the smtps scheme for TLS from the first byte.
  settings.smtp_url = server.url("mailer:p%40ss%3Aword", "smtps");
  auto built = mailer::create(settings);
  ASSERT_TRUE(built) << built.error().error_message();
  ASSERT_TRUE((*built)->send(message("J\xc3\xb6rg M\xc3\xbcller", "jorg@example.com", "caf\xc3\xa9")));
  auto got = server.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  // The server reports the recipient name decoded, so the encoded word must round-trip to the same
  // bytes.
  EXPECT_EQ(got[0]["to_name"], "J\xc3\xb6rg M\xc3\xbcller");
  EXPECT_EQ(got[0]["body"].get<std::string>().substr(0, 5), "caf\xc3\xa9");
}

TEST_F(MailerTest, RefusedDeliveryIsInternalAndUnlogged) {
  SmtpServer server;
  settings.smtp_url = server.url();
  auto built = mailer::create(settings);
  ASSERT_TRUE(built) << built.error().error_message();
  StderrCapture log;
  // The server refuses this recipient. send returns INTERNAL with the server's 550 reply in the
  // message, logs nothing, and no message is stored.
  auto sent = (*built)->send(message("Nobody", "reject-me@example.com", "x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().error_code(), StatusCode::INTERNAL);
  EXPECT_NE(sent.error().error_message().find("550"), std::string::npos) << sent.error().error_message();
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(server.messages().empty());
}

TEST_F(MailerTest, EachMailerHasItsOwnConnection) {
  SmtpServer server;
  settings.smtp_url = server.url();
  auto first = mailer::create(settings);
  auto second = mailer::create(settings);
  ASSERT_TRUE(first && second);
  // The second mailer sends first, and the server records b before a, in the order the sends were
  // made.
  ASSERT_TRUE((*second)->send(message("B", "b@example.com", "two")));
  ASSERT_TRUE((*first)->send(message("A", "a@example.com", "one")));
  auto got = server.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["to_addr"], "b@example.com");
  EXPECT_EQ(got[1]["to_addr"], "a@example.com");
}

}  // namespace
