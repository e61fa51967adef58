#pragma once

// Start-up reads the process environment here, once, into the settings
// (core/settings.hpp) that the server then hands to whatever needs them.

#include <functional>

#include "core/settings.hpp"

namespace zorvan::user_server {

// A variable's value, null when it is unset (std::getenv).
using Lookup = std::function<const char*(const char*)>;

// The settings `lookup` gives, with these fallbacks:
// - the backend URLs, PORT, ADMIN_PASSWORD, CONSOLE_URL, EMAIL_DOMAIN: their
//   default when unset or not valid UTF-8;
// - JWT_SECRET: the built-in key when unset, empty or not valid UTF-8;
// - EMAIL_CONFIRMATION_SECRET: the access token key when unset or empty;
// - SMTP_URL: none (e-mail not configured) when unset or not valid UTF-8;
// - STRIPE_API_URL: the public Stripe API when unset or empty;
// - STRIPE_ACCESS_TOKEN, SSL_CERT_FILE, SSL_CERT_DIR: as set, none when unset.
Settings read_settings(const Lookup& lookup);

// The settings of the process environment. Start-up only.
Settings read_settings();

}  // namespace zorvan::user_server
