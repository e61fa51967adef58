#pragma once

#include <string_view>

#include "core/result.hpp"

namespace zorvan {
struct Backends;
}  // namespace zorvan

namespace zorvan::user_server::admin_bootstrap {

// Makes sure the store holds the built-in administrator account and that its
// password hash accepts `password` (Settings::admin_password): creates the
// account when the store answers NotFound, rewrites the hash when the password
// changed. A lookup failing otherwise is logged as a warning and passed over.
// Any other failure is the error that ends the start-up. Blocks: it runs
// before serving, never on a completion-queue thread.
Result<void> bootstrap_admin(const Backends& backends, std::string_view password);

}  // namespace zorvan::user_server::admin_bootstrap
