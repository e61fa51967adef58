#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backend/backends.hpp"
#include "core/settings.hpp"

namespace zorvan::user_server {

// The process entry: command line, logging, backend connections, the
// administrator bootstrap and the server. Answers the exit status.
int run(int argc, char** argv);

// The trusted roots of the operating system: the settings' SSL_CERT_FILE /
// SSL_CERT_DIR when set, else the system bundle. An error, naming those of
// the two that are set, when none can be loaded.
std::expected<std::string, std::string> load_system_roots(const Settings& settings);

// Opens, connects and probes the four backend channels of the settings in
// the order store, lambda, reconfig, agent, logging each success; the first
// failure ends it.
std::expected<Backends, std::string> connect_backends(const Settings& settings);

// Parses the listening port as the PORT setting gives it.
std::expected<int, std::string> parse_port(std::string_view text);

}  // namespace zorvan::user_server
