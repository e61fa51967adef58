#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

namespace zorvan::proto {

// Checks that `bytes` is a well-formed encoding of `type` and answers the
// failure text when it is not: "failed to decode Protobuf message: ", the
// fields within which decoding failed (innermost first) and the problem.
// Embedded messages may nest at most 100 levels deep.
std::optional<std::string> check_encoding(const google::protobuf::Descriptor& type, std::string_view bytes);

// How many entries of its repeated message fields the top level of `bytes`
// holds as an encoding of `type`, read without decoding anything; nothing
// when the top level is not well formed (decoding then says why).
std::optional<std::size_t> count_listed_messages(const google::protobuf::Descriptor& type, std::string_view bytes);

// Strict decoding of one message: the bytes are checked first, then parsed
// into `out` (which is cleared), and unknown fields are dropped. Whatever the
// check accepts parses, over-long keys and length prefixes (up to ten bytes)
// included. A failure is an Internal status carrying the failure text.
grpc::Status decode(std::string_view bytes, google::protobuf::Message& out);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view text);

}  // namespace zorvan::proto
