#pragma once

// The server's only way to send e-mail: a mailer built from the SMTP_URL
// setting (Settings::smtp_url) for one operation, over a connection that
// always requires TLS.
//
// SMTP_URL names the server and any credentials:
//   smtp://[user[:password]@]host[:port]    STARTTLS (port 587 by default)
//   smtps://[user[:password]@]host[:port]   TLS from the first byte (port 465)
// Server certificates are checked against the system's roots, or against the
// file that SSL_CERT_FILE names (Settings::ssl_cert_file, when not empty).
// Each network step gives up after 60 seconds.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "server/text/email_address.hpp"

namespace zorvan::user_server::mailer {

inline constexpr std::string_view kTarget = "zorvan_user_server::mailer";

// One finished message. The envelope is its sender and its one recipient.
struct Message {
  email_address::Mailbox from;
  email_address::Mailbox to;
  std::string subject;
  std::string content_type;  // "text/html; charset=utf-8"
  std::string body;
};

// The message as it goes over the wire: headers (Date, Message-ID, From, To,
// Subject, MIME-Version, Content-Type, Content-Transfer-Encoding), a blank
// line and the body, 7bit when it can travel so, else base64.
std::string render(const Message& message);

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Sends one message. Internal with the client's error text when the
  // exchange fails; logs nothing.
  virtual Result<void> send(const Message& message) const = 0;
};

// Builds a mailer from the settings' SMTP_URL and tests its connection
// (connect, TLS, greeting and EHLO, login when the URL carries credentials).
// Unavailable "Email services are not configured" when SMTP_URL was unset or
// not UTF-8 at start-up. InvalidArgument with the error text, after an error record
// ("Invalid SMTP_URL" or "Failed testing smtp connection", key `err`), when
// the URL is rejected or the test fails. Credentials never appear in a text.
Result<std::unique_ptr<Mailer>> create(const Settings& settings);

}  // namespace zorvan::user_server::mailer
