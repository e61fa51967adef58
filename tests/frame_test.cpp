/*
 * Checks small helpers directly, with no server: how a list of error objects becomes one gRPC
 * status, the shape of a validation error, how a log line is laid out, how a status is displayed
 * and which port strings parse. Each test calls its function with fixed inputs and compares exact
 * outputs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/result.hpp"
#include "server/startup.hpp"
#include "server/v1/kit/validation_errors.hpp"

namespace {

namespace ve = zorvan::user_server::v1::validation_errors;
using zorvan::user::v1::ErrorObject;

// Builds an error object with only status and detail set; every other field stays empty.
ErrorObject object(std::string status, std::string detail) {
  ErrorObject e;
  e.set_status(std::move(status));
  e.set_detail(std::move(detail));
  return e;
}

TEST(ToGrpc, CodeComesFromTheFirstStatusOnly) {
  struct Case {
    std::string status;
    grpc::StatusCode code;
  } cases[] = {
      {"302", grpc::StatusCode::ALREADY_EXISTS},     {"400", grpc::StatusCode::INVALID_ARGUMENT},
      {"411", grpc::StatusCode::INVALID_ARGUMENT},   {"414", grpc::StatusCode::INVALID_ARGUMENT},
      {"401", grpc::StatusCode::UNAUTHENTICATED},    {"407", grpc::StatusCode::UNAUTHENTICATED},
      {"402", grpc::StatusCode::FAILED_PRECONDITION}, {"409", grpc::StatusCode::FAILED_PRECONDITION},
      {"412", grpc::StatusCode::FAILED_PRECONDITION}, {"417", grpc::StatusCode::FAILED_PRECONDITION},
      {"423", grpc::StatusCode::FAILED_PRECONDITION}, {"404", grpc::StatusCode::NOT_FOUND},
      {"410", grpc::StatusCode::NOT_FOUND},          {"408", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"504", grpc::StatusCode::DEADLINE_EXCEEDED},  {"416", grpc::StatusCode::OUT_OF_RANGE},
      {"500", grpc::StatusCode::INTERNAL},           {"501", grpc::StatusCode::UNIMPLEMENTED},
      {"503", grpc::StatusCode::UNAVAILABLE},        {"403", grpc::StatusCode::UNKNOWN},
      {"429", grpc::StatusCode::UNKNOWN},            {"502", grpc::StatusCode::UNKNOWN},
      {"40", grpc::StatusCode::UNKNOWN},             {"4000", grpc::StatusCode::UNKNOWN},
      {" 400", grpc::StatusCode::UNKNOWN},           {"", grpc::StatusCode::UNKNOWN},
      // A list of errors never reads as success.
      {"200", grpc::StatusCode::UNKNOWN},
  };
  // Every case puts a fixed "404" object second, so the code can only come from the first status.
  // An exact three-digit status that has a mapping selects the code; "40", "4000", " 400", "" and
  // unmapped codes such as "403" give UNKNOWN. The message always joins both details with "; ".
  for (const auto& c : cases) {
    auto status = ve::to_grpc({object(c.status, "a"), object("404", "b")});
    EXPECT_EQ(status.error_code(), c.code) << "'" << c.status << "'";
    EXPECT_EQ(status.error_message(), "a; b");
  }
}

TEST(ToGrpc, JoinsEveryDetail) {
  // Empty details are still joined, so an empty first detail leaves the message starting with ";
  // ".
  EXPECT_EQ(ve::to_grpc({object("400", ""), object("400", "A name is required")}).error_message(), "; A name is required");
  EXPECT_EQ(ve::to_grpc({object("400", "")}).error_message(), "");
  // An empty list gives UNKNOWN with a fixed message rather than an empty one.
  auto empty = ve::to_grpc({});
  EXPECT_EQ(empty.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(empty.error_message(), "An unknown error occurred");
}

TEST(ToGrpc, ValidationErrorObject) {
  // The object gets the validation title and status "400", and id, code and meta stay empty.
  auto e = ve::error("A name is required");
  EXPECT_EQ(e.title(), "Validation Error");
  EXPECT_EQ(e.status(), "400");
  EXPECT_EQ(e.detail(), "A name is required");
  EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
}

TEST(Log, LineFormat) {
  using zorvan::log::Level;
  namespace log = zorvan::log;
  // Passing true with the last argument puts a timestamp before the level. Levels are padded to
  // five characters ("INFO ", "WARN ").
  EXPECT_EQ(log::format(Level::Info, "zorvan_user_server", "Connected to store service", {{"store_url", "http://localhost:3001"}},
                        true, 1767322800),
            "[2026-01-02T03:00:00Z INFO  zorvan_user_server] Connected to store service store_url=http://localhost:3001\n");
  // A line break in the message is followed by four spaces of indent; fields follow as key=value
  // separated by spaces, and every line ends in "\n".
  EXPECT_EQ(log::format(Level::Warn, "zorvan_user_server::v1::chasses", "two\nlines", {{"a", "1"}, {"b", "2"}}, false, 0),
            "[WARN  zorvan_user_server::v1::chasses] two\n    lines a=1 b=2\n");
  EXPECT_EQ(log::format(Level::Error, "t", "m", {}, false, 0), "[ERROR t] m\n");
}

TEST(StatusDisplay, NamesCodeAndQuotesMessage) {
  // The message is quoted, with its inner quotes escaped.
  EXPECT_EQ(zorvan::display(grpc::Status(grpc::StatusCode::NOT_FOUND, "no \"x\"")),
            "status: NotFound, message: \"no \\\"x\\\"\", details: [], metadata: MetadataMap { headers: {} }");
}

TEST(Port, ParsesDigitsOnly) {
  using zorvan::user_server::parse_port;
  // Leading zeros and 0 are accepted; signs, spaces, separators, letters and values above 65535
  // are refused.
  EXPECT_EQ(parse_port("3005").value(), 3005);
  EXPECT_EQ(parse_port("08080").value(), 8080);
  EXPECT_EQ(parse_port("0").value(), 0);
  for (const char* bad : {"", " 80", "80 ", "+80", "-1", "65536", "80:1", "eighty"}) EXPECT_FALSE(parse_port(bad)) << bad;
}

}  // namespace
