/*
 * Renders a gRPC status as one log line: code_name maps the status code to its client-facing name,
 * and quoted escapes the message text, which display then joins with fixed empty details and
 * metadata.
 */
#include "core/result.hpp"

#include <cstdio>

namespace zorvan {

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Any code not listed above, e.g. one cast from an out-of-range integer, gets the same name as
    // UNKNOWN.
    default: return "Unknown";
  }
}

namespace {

// Quotes a text the way a debug print of a string does.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes at or above 0x80 above the control-character test, so
  // UTF-8 sequences are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string display(const grpc::Status& status) {
  std::string out = "status: ";
  out += code_name(status.error_code());
  out += ", message: " + quoted(status.error_message());
  // Details and metadata are written as this fixed text; nothing of the status is read for them.
  out += ", details: [], metadata: MetadataMap { headers: {} }";
  return out;
}

}  // namespace zorvan
