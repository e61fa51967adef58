/*
 * Takes the caller's account id from the first currentUserID metadata value, failing when the
 * entry is absent or holds a byte other than a tab or visible ASCII.
 */
#include "server/v1/kit/authorize.hpp"

#include <algorithm>

namespace zorvan::user_server::v1::authorize {

Result<std::string> authorize(const Call& call) {
  auto value = call.metadata.first(kCurrentUserId);
  if (!value) return fail(grpc::StatusCode::UNAUTHENTICATED, "Authentication required");
  // Each byte is tested as unsigned, so that a byte such as 0xC3 compares as 195 and is rejected.
  bool text = std::all_of(value->begin(), value->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!text) return fail(grpc::StatusCode::INVALID_ARGUMENT, "failed to convert metadata to a str");
  return std::string(*value);
}

}  // namespace zorvan::user_server::v1::authorize
