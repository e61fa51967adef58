#pragma once

#include <string>

#include "core/call.hpp"
#include "core/result.hpp"

namespace zorvan::user_server::v1::authorize {

// The caller's account id, as the authentication stage left it under
// `currentUserID` (first value, byte for byte; may be empty).
// Unauthenticated "Authentication required" without the entry;
// InvalidArgument "failed to convert metadata to a str" when it holds a byte
// that is neither visible ASCII nor a tab. Logs nothing.
Result<std::string> authorize(const Call& call);

}  // namespace zorvan::user_server::v1::authorize
