#pragma once

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"

// The authentication stage that every User call passes before its handler.
namespace zorvan::user_server::authorize {

// Whether `path` ends with "/<name>" of one of the RPC table's public rows
// (judged before the path is matched exactly).
bool is_public(std::string_view path);

// Authenticates one call. `path` is the request path without any query.
// Public RPCs pass untouched. Otherwise the first `authorization` value must be
// "Bearer <token>" or "Basic <base64>"; on success the caller's account id is
// the one value under `currentUserID` (whatever the client sent there is
// dropped) and the activity is reported to the store (a failed report is only
// logged). On failure, the status to answer the call with. `call` and the
// text `path` points at must outlive the task.
Task<Result<void>> authenticate(Call& call, std::string_view path);

}  // namespace zorvan::user_server::authorize
