// The URL checks of data sources: never crash, and an authority that parsed
// parses again, from its own text, to itself.
// fuzz-sources: src/server/text/url_check.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "server/text/url_check.hpp"

namespace {

namespace uc = zorvan::user_server::url_check;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// A refusal must equal one of the eight reason constants of the checker, compared by value.
bool known_reason(std::string_view why) {
  return why == uc::kEmptyHost || why == uc::kInvalidIdna || why == uc::kInvalidPort || why == uc::kInvalidIpv4 ||
         why == uc::kInvalidIpv6 || why == uc::kInvalidDomainCharacter || why == uc::kRelativeWithoutBase ||
         why == uc::kOverflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = uc::parse(text);
  if (!url) {
    require(known_reason(url.error()));
    return 0;
  }
  require(!url->scheme.empty());
  // Only URLs with an authority and a scheme other than "file" are round-tripped; the rest just
  // need a non-empty scheme.
  if (!url->has_authority || url->scheme == "file") return 0;
  const std::string authority = uc::authority(*url);
  // Rebuilding from scheme, "://", authority and "/" drops path, query and fragment, so only host,
  // port and credentials must survive the second parse.
  auto again = uc::parse(url->scheme + "://" + authority + "/");
  require(again.has_value());
  require(again->host == url->host && again->port == url->port);
  require(again->username == url->username && again->password == url->password);
  // The authority text must be a fixed point: printing the reparsed URL gives back the same text.
  require(uc::authority(*again) == authority);
  return 0;
}
