#pragma once

// The metric text of DeviceTunnelCollectMetrics, rendered from the metric
// families an agent reports.
//
// Per family, one help line and one line per metric:
//
//   # HELP node_load1 1m load average
//   node_load1{cpu="0",zorvan_device="pi-1"}0.5
//
// A family without help text gets "# HELP <name>" alone. Label values are
// written in double quotes with backslash, double quote and line feed
// escaped (\\, \", \n); help texts escape backslash and line feed, so no text
// an agent or a user sets can end a line or a label early. Values are written
// for gauges and counters only; other kinds and metrics without a value end
// right after the closing brace.

#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "zorvan/agent/v2/metric.pb.h"

namespace zorvan::user_server::v1::agent_serde::metric_family {

// The families, in order, as one text of lines each ended by a line feed.
std::string to_text(const google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>& families);

// A metric value: the shortest decimal digits that read back to the same
// double, positional (no exponent), "-" for negative values (negative zero
// included), "NaN", "inf" and "-inf".
void append_value(std::string& out, double value);

}  // namespace zorvan::user_server::v1::agent_serde::metric_family
