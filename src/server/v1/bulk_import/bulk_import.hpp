#pragma once

// The Import RPC: a whole configuration of up to 21 record kinds validated,
// then created or updated kind by kind, what each record refers to first.

#include <cstddef>
#include <string_view>

#include <grpcpp/support/status.h>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::bulk_import {

// How many records, of all kinds together, one import may hold: each costs
// store look-ups and is held until the import ends.
inline constexpr std::size_t kMaxRecords = 10000;
inline constexpr std::string_view kTooManyRecords = "An import may hold at most 10000 records";

// A request of more than kMaxRecords records is refused (InvalidArgument
// kTooManyRecords) by the check of its bytes, before it is decoded.
grpc::Status check_size(std::string_view bytes);

// Import: the caller; every record of every kind through its family's
// Validate handler (errors are reported by record id, and do not stop the
// record); every record looked up and judged against the family's rules
// (created with the id the request gives, updated when it differs,
// PermissionDenied when the caller may not write it); then, unless the
// request is a dry run, the writes. The answer lists the ids added and
// updated per kind, a dry run's exactly as the real run's.
Task<Result<user::v1::ImportResponse>> handle(Call& call, const user::v1::ImportRequest& request);

}  // namespace zorvan::user_server::v1::bulk_import
