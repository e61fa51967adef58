#pragma once

// The device reconfiguration trigger: after a change that may alter a
// device's configuration, ask the reconfiguration service to reconfigure it.
// The caller chooses the devices and decides what the outcome means for its
// answer; the families that trigger it never let it change their answer.

#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"

namespace zorvan::user_server::v1::device_reconfig {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_reconfig";

// One ReconfigureDevice call per id, in list order (no sorting, no
// de-duplication), each answered before the next is sent; the replies are
// not read. The first failure is logged at error level ("Failed reconfiguring
// device", err, device_id) and is the result; the ids after it are not sent.
// `backends` must outlive the task.
Task<Result<void>> reconfigure_many(const Backends& backends, std::vector<std::string> device_ids);

// reconfigure_many of that one id.
Task<Result<void>> reconfigure(const Backends& backends, std::string device_id);

}  // namespace zorvan::user_server::v1::device_reconfig
