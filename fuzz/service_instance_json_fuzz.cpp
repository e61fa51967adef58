// The JSON form of a service instance: reading never crashes, and a record
// it reads is written and read back to the same record.
// fuzz-sources: src/server/text/service_instance_json.cpp src/core/json_reader.cpp src/core/debug_text.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/text/service_instance_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace form = zorvan::user_server::service_instance_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = form::read(text);
  if (!read) return 0;
  auto written = form::write(*read);
  if (!written) return 0;  // a time stamp the writer refuses
  auto again = form::read(*written);
  if (!again || again->SerializeAsString() != read->SerializeAsString()) {
    std::fprintf(stderr, "the written form does not read back\n");
    std::abort();
  }
  return 0;
}
