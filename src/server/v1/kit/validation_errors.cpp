/*
 * Builds validation errors and turns a list of them into one gRPC status. The first error's
 * HTTP-style status text chooses the code, and the details of all errors are joined into the
 * message.
 */
#include "server/v1/kit/validation_errors.hpp"

#include <string>

#include "core/log.hpp"

namespace zorvan::user_server::v1::validation_errors {

user::v1::ErrorObject error(std::string_view detail) {
  user::v1::ErrorObject e;
  e.set_title("Validation Error");
  e.set_detail(std::string(detail));
  // This status text maps to INVALID_ARGUMENT in code_for.
  e.set_status("400");
  return e;
}

namespace {

// Maps HTTP-style status text to a gRPC code. For example, "409" gives FAILED_PRECONDITION, and
// any text not listed gives UNKNOWN.
grpc::StatusCode code_for(const std::string& status) {
  using C = grpc::StatusCode;
  if (status == "200") return C::OK;
  if (status == "302") return C::ALREADY_EXISTS;
  if (status == "400" || status == "411" || status == "414") return C::INVALID_ARGUMENT;
  if (status == "401" || status == "407") return C::UNAUTHENTICATED;
  if (status == "402" || status == "409" || status == "412" || status == "417" || status == "423")
    return C::FAILED_PRECONDITION;
  if (status == "404" || status == "410") return C::NOT_FOUND;
  if (status == "408" || status == "504") return C::DEADLINE_EXCEEDED;
  if (status == "416") return C::OUT_OF_RANGE;
  if (status == "500") return C::INTERNAL;
  if (status == "501") return C::UNIMPLEMENTED;
  if (status == "503") return C::UNAVAILABLE;
  return C::UNKNOWN;
}

}  // namespace

grpc::Status to_grpc(const std::vector<user::v1::ErrorObject>& errors) {
  // An empty list has no status to map, so it gets UNKNOWN with a fixed message.
  if (errors.empty()) return {grpc::StatusCode::UNKNOWN, "An unknown error occurred"};
  // Only the first error's status picks the code; the statuses of the later errors are ignored.
  grpc::StatusCode code = code_for(errors.front().status());
  // A list of errors must never read as success.
  if (code == grpc::StatusCode::OK) code = grpc::StatusCode::UNKNOWN;
  std::string message;
  // Details are joined with "; ". For example, details "A" and "B" give "A; B".
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += "; ";
    message += errors[i].detail();
  }
  return {code, message};
}

Result<void> reject(const std::vector<user::v1::ErrorObject>& errors, std::string_view target, std::string_view kind) {
  // An empty list means validation passed, so the result is success and nothing is logged.
  if (errors.empty()) return {};
  grpc::Status status = to_grpc(errors);
  // The refusal is logged only at debug level, with the joined details under key validation_errs.
  log::debug(target, "Failure validating " + std::string(kind), {{"validation_errs", status.error_message()}});
  return fail(std::move(status));
}

}  // namespace zorvan::user_server::v1::validation_errors
