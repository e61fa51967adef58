#pragma once

#include "backend/backends.hpp"
#include "core/result.hpp"

namespace zorvan::user_server::admin_bootstrap {

// Makes sure the store holds the built-in administrator account and that its
// password hash accepts ADMIN_PASSWORD (default "brindlek"): creates the
// account when the store answers NotFound, rewrites the hash when the password
// changed. A lookup failing otherwise is logged as a warning and passed over.
// Any other failure is the error that ends the start-up. Blocks: it runs
// before serving, never on a completion-queue thread.
Result<void> bootstrap_admin(const Backends& backends);

}  // namespace zorvan::user_server::admin_bootstrap
