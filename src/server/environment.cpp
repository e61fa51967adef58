/*
 * Turns a name-to-value lookup into Settings, keeping each default unless the variable passes its
 * check; the no-argument form looks names up with std::getenv.
 */
#include "server/environment.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "proto/wire.hpp"

namespace zorvan::user_server {

Settings read_settings(const Lookup& lookup) {
  Settings settings;
  // Copies a set value as it is, with no UTF-8 or emptiness check.
  auto set = [&](const char* name) -> std::optional<std::string> {
    const char* value = lookup(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // The value when it is set and valid UTF-8 (and not empty, with `non_empty`).
  auto text = [&](const char* name, bool non_empty = false) -> std::optional<std::string> {
    auto value = set(name);
    // An empty value passes unless non_empty is given, so an empty PORT replaces its default with
    // an empty string.
    if (!value || !proto::is_utf8(*value) || (non_empty && value->empty())) return std::nullopt;
    return value;
  };
  auto assign = [](std::string& setting, std::optional<std::string> value) {
    if (value) setting = std::move(*value);
  };

  assign(settings.store_url, text("STORE_URL"));
  assign(settings.lambda_url, text("LAMBDA_URL"));
  assign(settings.reconfig_url, text("RECONFIG_URL"));
  assign(settings.agent_url, text("AGENT_URL"));
  assign(settings.port, text("PORT"));
  assign(settings.admin_password, text("ADMIN_PASSWORD"));
  assign(settings.jwt_secret, text("JWT_SECRET", true));
  // Must follow the JWT_SECRET assignment: the confirmation secret falls back to the access token
  // key as already resolved, built-in or set.
  settings.email_confirmation_secret = settings.jwt_secret;
  if (auto secret = set("EMAIL_CONFIRMATION_SECRET"); secret && !secret->empty())
    settings.email_confirmation_secret = std::move(*secret);
  assign(settings.console_url, text("CONSOLE_URL"));
  assign(settings.email_domain, text("EMAIL_DOMAIN"));
  // Assigned outright, so invalid UTF-8 leaves no SMTP URL rather than a default.
  settings.smtp_url = text("SMTP_URL");
  // Taken as set: an empty key stays empty, unlike an empty STRIPE_API_URL below.
  settings.stripe_access_token = set("STRIPE_ACCESS_TOKEN");
  if (auto url = set("STRIPE_API_URL"); url && !url->empty()) settings.stripe_api_url = std::move(*url);
  settings.ssl_cert_file = set("SSL_CERT_FILE");
  settings.ssl_cert_dir = set("SSL_CERT_DIR");
  return settings;
}

Settings read_settings() {
  return read_settings([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace zorvan::user_server
