#pragma once

// Names and texts of the metric text that DeviceTunnelCollectMetrics answers.

#include <optional>
#include <span>
#include <string_view>

namespace zorvan::user_server::consts::prometheus {

// The label name of each chassis in a device's chassis chain is this prefix
// followed by the chassis id.
inline constexpr std::string_view LABEL_NAME_PREFIX_CHASSIS_ID = "zorvan_chassisId_";

// One built-in help text, by metric family name.
struct HelpEntry {
  std::string_view name;
  std::string_view help;
};

// The help text of a metric family with exactly that name (bytes compared as
// they are: no case folding, no trimming), if the built-in table has one.
std::optional<std::string_view> help_text(std::string_view name);

// The whole built-in table, sorted by name.
std::span<const HelpEntry> help_texts();

}  // namespace zorvan::user_server::consts::prometheus
