// The MAC address parser: never crashes; an accepted text is 6 or 8 bytes
// that read back from their colon, hyphen and bare forms; a refusal is one of
// its two texts, in UTF-8, placing the fault inside the text.
// fuzz-sources: src/server/text/mac_address.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "server/text/mac_address.hpp"

namespace {

namespace mac = zorvan::user_server::mac_address;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// Writes each byte as two hex digits, high nibble first, joined by `delimiter` in the chosen case:
// bytes 0x0A, 0xFF with ":" and lower case give "0a:ff", with "" and upper case "0AFF".
std::string written(const mac::MacAddress& address, std::string_view delimiter, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string out;
  for (std::size_t i = 0; i < address.size; ++i) {
    if (i > 0) out += delimiter;
    out += digits[address.bytes[i] >> 4];
    out += digits[address.bytes[i] & 0xF];
  }
  return out;
}

// Checks only byte shapes: the lead byte gives a sequence length of 1 to 4, and each following
// byte must match 10xxxxxx.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n stays 0 for a stray continuation byte or a lead byte of 0xF8 or above, and such text is
    // refused.
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mac::parse(text);
  if (parsed) {
    require(parsed->size == 6 || parsed->size == 8);
    // Every accepted address is rewritten six ways (colon, hyphen and no delimiter, each in lower
    // and upper case) and each must parse to the same size and bytes.
    for (std::string_view delimiter : {":", "-", ""}) {
      for (bool upper : {false, true}) {
        auto again = mac::parse(written(*parsed, delimiter, upper));
        require(again.has_value() && again->size == parsed->size && again->bytes == parsed->bytes);
      }
    }
    return 0;
  }
  const std::string& refusal = parsed.error();
  require(valid_utf8(refusal));
  // A length refusal must name exactly the input's byte count; any other refusal must be the
  // unexpected-character text.
  if (refusal == "Invalid length of " + std::to_string(size) + " characters") return 0;
  const std::string_view head = "Unexpected character '";
  require(refusal.starts_with(head));
  // rfind takes the last marker, so a quoted character that is itself an apostrophe cannot be
  // mistaken for it.
  const std::size_t at = refusal.rfind("' at position ");
  require(at != std::string::npos);
  // 14 is the length of "' at position ", so the number starts right after it; std::stoul throws
  // when no digits follow.
  const std::size_t position = std::stoul(refusal.substr(at + 14));
  require(position <= size);
  return 0;
}
