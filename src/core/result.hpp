#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace zorvan {

// What every handler and backend call returns: a value or a gRPC status.
template <class T>
using Result = std::expected<T, grpc::Status>;

inline std::unexpected<grpc::Status> fail(grpc::StatusCode code, std::string message) {
  return std::unexpected(grpc::Status(code, std::move(message)));
}

inline std::unexpected<grpc::Status> fail(grpc::Status status) { return std::unexpected(std::move(status)); }

// The name of a status code as clients of this API know it ("NotFound").
std::string_view code_name(grpc::StatusCode code);

// A status in the display form used in log records:
// status: NotFound, message: "no such record", details: [], metadata: MetadataMap { headers: {} }
std::string display(const grpc::Status& status);

}  // namespace zorvan
