#pragma once

// The device quota: an account may own only as many devices as the plan of
// its Systems Management service instance allows (the `maxDevices` of the
// plan's metadata; none there means no limit). Everything is read from the
// store anew on every decision.
//
// Its log records go to its own target, which is not one of the server's:
// the server's log filter keeps them out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/call.hpp"
#include "core/json_reader.hpp"
#include "core/result.hpp"
#include "core/task.hpp"

namespace zorvan::common::device_quota {

inline constexpr std::string_view kTarget = "common::device_quota";

// What the quota reads of a plan's metadata.
struct PlanMetadata {
  std::optional<std::uint32_t> max_devices;
};

// `metadata_json` read as PlanMetadata: an object (other keys skipped, null
// as absent, `maxDevices` at most once) or an array holding `maxDevices`.
json::Read<PlanMetadata> read_plan_metadata(std::string_view metadata_json);

// The account's device count (the devices whose owner is that account) and
// its limit (none: no limit). Three store calls, in this order:
// FindServiceInstances (the account's Systems Management instances; the
// first one decides), FindPlan (its plan), FindDevices (ids only).
// Without an instance: FailedPrecondition "Current user does not have a
// Systems Management service instance" (logged at warn level). Metadata
// that cannot be read: Internal with the reader's text (logged at error
// level). A store status passes unchanged. `backends` must outlive the task.
Task<Result<std::pair<std::uint32_t, std::optional<std::uint32_t>>>> get_device_count_and_quota(
    const Backends& backends, std::string account_id);

// Whether one more device is allowed: below the limit, or no limit, counting
// the `pending` devices that are about to be created besides the stored ones.
// Otherwise FailedPrecondition "You have reached the limit of <n> devices
// allowed by your Systems Managementservice plan; you may upgrade your plan
// from your profile" (not logged).
Task<Result<void>> can_add_device_based_on_systems_management_plan(const Backends& backends, std::string account_id,
                                                                   std::uint32_t pending = 0);

}  // namespace zorvan::common::device_quota
