#pragma once

// The JSON text form of a service instance, as the before-create lambda hooks
// see it and hand it back: the canonical JSON mapping of the message with
// every field without presence written (empty ones too), fields with presence
// only when set, and time stamps as RFC 3339 with the offset "+00:00".
//
// Writing puts the members in one fixed order, without white space:
//   {"id":"","serviceId":"","planId":"","deviceIds":[],"sshKeyIds":[],
//    "metadata":{},"privateMetadata":{},"createdByAccountId":"","endpointIds":[]}
// is the empty record. Reading takes a member under its JSON name or its
// schema name (serviceId or service_id), refuses one given twice under
// either, skips members it does not know, and reads null only for fields with
// presence. A failure is one text ending in " at line L column C".

#include <expected>
#include <string>
#include <string_view>

#include "google/protobuf/timestamp.pb.h"
#include "zorvan/user/v1/service_instance.pb.h"

namespace zorvan::user_server::service_instance_json {

// The JSON text; a time stamp that names no date-time fails with "out of range
// integral type conversion attempted" (negative nanoseconds) or "invalid or
// out-of-range datetime".
std::expected<std::string, std::string> write(const user::v1::ServiceInstance& instance);

// The record the text holds, or the reader's error text with its place.
std::expected<user::v1::ServiceInstance, std::string> read(std::string_view text);

// One time stamp as written ("1970-01-01T00:00:00+00:00"), or the failure text.
std::expected<std::string, std::string> write_time(const google::protobuf::Timestamp& time);

}  // namespace zorvan::user_server::service_instance_json
