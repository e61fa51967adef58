#include "server/v1/tunnel/agent_serde/metric_family.hpp"

#include <charconv>
#include <cmath>

namespace zorvan::user_server::v1::agent_serde::metric_family {

namespace {

// A label value between its quotes.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// A help text: it must stay on its line.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void append_metric(std::string& out, std::string_view name, const agent::v2::Metric& metric) {
  out += name;
  out += '{';
  bool first = true;
  for (const auto& label : metric.labels()) {
    if (!first) out += ',';
    first = false;
    out += label.name();
    out += "=\"";
    append_label_value(out, label.value());
    out += '"';
  }
  out += '}';
  switch (metric.metric_case()) {
    case agent::v2::Metric::kGauge: append_value(out, metric.gauge().value()); break;
    case agent::v2::Metric::kCounter: append_value(out, metric.counter().value()); break;
    default: break;
  }
  out += '\n';
}

}  // namespace

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {  // to_chars writes -0.0 as "-0" already; this keeps it explicit
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The longest fixed form of a finite double: 309 integral digits, or
  // "0." with 323 zeros and up to 17 significant digits, and a sign.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) {
    out += "NaN";
    return;
  }
  out.append(buffer, end);
}

std::string to_text(const google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>& families) {
  std::string out;
  for (const auto& family : families) {
    out += "# HELP ";
    out += family.name();
    if (!family.help().empty()) {
      out += ' ';
      append_help(out, family.help());
    }
    out += '\n';
    for (const auto& metric : family.metrics()) append_metric(out, family.name(), metric);
  }
  return out;
}

}  // namespace zorvan::user_server::v1::agent_serde::metric_family
