#pragma once

// The server's settings: what it reads of its environment, once, at start-up
// (server/environment.hpp), each with its default when the environment does
// not set it. The server hands them to every call (Call::settings); nothing
// reads the environment afterwards. Beside them sit a few fixed values that
// tests may change.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// The key of the platform's access tokens unless JWT_SECRET says otherwise.
// Anyone who reads the source knows it.
inline constexpr std::string_view kBuiltInJwtKey = "Zorvan";

struct Settings {
  // The backend services (STORE_URL, LAMBDA_URL, RECONFIG_URL, AGENT_URL).
  std::string store_url = "http://localhost:3001";
  std::string lambda_url = "http://localhost:3002";
  std::string reconfig_url = "http://localhost:3003";
  std::string agent_url = "http://localhost:3004";
  // The listening port as given (PORT); start-up parses it.
  std::string port = "3005";
  // The built-in administrator's password (ADMIN_PASSWORD).
  std::string admin_password = "brindlek";
  // The HS256 key of access tokens (JWT_SECRET).
  std::string jwt_secret = std::string(kBuiltInJwtKey);
  // The key that signs e-mail confirmation links (EMAIL_CONFIRMATION_SECRET,
  // else the access token key).
  std::string email_confirmation_secret = std::string(kBuiltInJwtKey);
  // The web console, which confirmation links lead to (CONSOLE_URL).
  std::string console_url = "http://localhost:4200";
  // The domain of the server's own e-mail address (EMAIL_DOMAIN).
  std::string email_domain = "zorvan.io";
  // The SMTP server (SMTP_URL, see server/clients/mailer.hpp); none: e-mail
  // is not configured.
  std::optional<std::string> smtp_url;
  // Stripe's secret key (STRIPE_ACCESS_TOKEN) as set; none: unset.
  std::optional<std::string> stripe_access_token;
  // Scheme and host of the Stripe API (STRIPE_API_URL).
  std::string stripe_api_url = "https://api.stripe.com";
  // Trusted roots (SSL_CERT_FILE, SSL_CERT_DIR) as set, even empty; none: unset.
  std::optional<std::string> ssl_cert_file;
  std::optional<std::string> ssl_cert_dir;
  // How often a stream judges its caller's right to read again while it
  // runs (fixed: not read from the environment).
  std::chrono::milliseconds stream_recheck{std::chrono::seconds(60)};

  // The settings of an environment that sets nothing.
  static const Settings& defaults() {
    static const Settings none;
    return none;
  }
};

}  // namespace zorvan
