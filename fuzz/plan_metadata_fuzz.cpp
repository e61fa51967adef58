// The reader of plan metadata: never crashes; a fault is described with a
// place inside the text; what it accepts it accepts again when the limit is
// written back, as an object and as an array.
// fuzz-sources: src/common/device_quota.cpp src/core/json_reader.cpp src/core/debug_text.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "common/device_quota.hpp"

namespace {

using zorvan::common::device_quota::read_plan_metadata;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

std::string limit_text(const std::optional<std::uint32_t>& limit) {
  return limit ? std::to_string(*limit) : std::string("null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_plan_metadata(text);
  if (!read) {
    const auto& e = read.error();
    require(!e.description.empty());
    require(e.line >= 1);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    require(e.line <= lines);
    require(e.text().starts_with(e.description + " at line "));
    return 0;
  }
  for (const std::string& again : {"{\"maxDevices\": " + limit_text(read->max_devices) + "}",
                                   "[" + limit_text(read->max_devices) + "]"}) {
    auto back = read_plan_metadata(again);
    require(back.has_value() && back->max_devices == read->max_devices);
  }
  return 0;
}
