#pragma once

#include <string_view>

namespace zorvan::proto {

// The encoded FileDescriptorSet of the user API: the device configuration
// and the User service files with everything they import, in dependency order.
std::string_view schema_set();

}  // namespace zorvan::proto
