/*
 * Parses MAC address text into bytes and writes it back. read tries a fixed byte count and stops
 * at the first Fault; parse tries 6 bytes, and tries 8 only when the 6-byte reading failed on
 * length. refusal turns a fault into the message, while canonical and spellings use the shared
 * lower-case digit table.
 */
#include "server/text/mac_address.hpp"

#include <optional>

namespace zorvan::user_server::mac_address {

namespace {

bool is_delimiter(char c) { return c == ':' || c == '-' || c == '.'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reading stops at its first fault: the text ran short or went on
// (length), or a character was wrong (character, at `position`).
struct Fault {
  bool length = false;
  unsigned char character = 0;
  std::size_t position = 0;
};

std::optional<Fault> read(std::string_view text, std::size_t count, MacAddress& out) {
  std::size_t pos = 0;
  char delimiter = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A delimiter may stand before any byte, the first included, and the first one seen fixes the
    // kind. In "aa:bb-cc", the "-" at index 5 is refused with position 5.
    if (pos < text.size() && is_delimiter(text[pos])) {
      if (delimiter == 0) delimiter = text[pos];
      else if (text[pos] != delimiter) return Fault{false, static_cast<unsigned char>(text[pos]), pos};
      ++pos;
    }
    int byte = 0;
    for (int digit = 0; digit < 2; ++digit) {
      if (pos >= text.size()) return Fault{true};
      const int value = hex_value(text[pos]);
      // A bad digit is reported at its index plus one, so "zz..." gives position 1.
      if (value < 0) return Fault{false, static_cast<unsigned char>(text[pos]), pos + 1};
      byte = byte * 16 + value;
      ++pos;
    }
    out.bytes[i] = static_cast<std::uint8_t>(byte);
  }
  // Text left over is a length fault, which lets parse retry. "0123456789abcdef" leaves 4
  // characters after 6 bytes and is then read as 8 bytes. Seven bytes, 14 digits, fail both
  // readings: "Invalid length of 14 characters".
  if (pos != text.size()) return Fault{true};
  out.size = count;
  return std::nullopt;
}

// A code point below 256 in UTF-8.
std::string utf8(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  std::string out;
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

std::string refusal(std::string_view text, const Fault& fault) {
  if (fault.length) return "Invalid length of " + std::to_string(text.size()) + " characters";
  return "Unexpected character '" + utf8(fault.character) + "' at position " + std::to_string(fault.position);
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string canonical(const MacAddress& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size; ++i) {
    if (i > 0) out += ':';
    out += kDigits[address.bytes[i] >> 4];
    out += kDigits[address.bytes[i] & 0xF];
  }
  return out;
}

std::vector<std::string> spellings(const MacAddress& address) {
  const std::size_t count = address.size;
  std::vector<std::string> out;
  // One text without delimiters plus, for each of three delimiters, one text per non-empty set of
  // positions: 1 + 3 × 63 = 190 for 6 bytes.
  out.reserve(1 + 3 * ((std::size_t{1} << count) - 1));
  for (char delimiter : {'\0', ':', '-', '.'}) {
    // Bit i of `placed`: a delimiter stands before byte i.
    const std::size_t first = delimiter == '\0' ? 0 : 1;
    // The pass without a delimiter runs only for placed = 0; the others run from 1 to all bits
    // set.
    const std::size_t last = delimiter == '\0' ? 0 : (std::size_t{1} << count) - 1;
    for (std::size_t placed = first; placed <= last; ++placed) {
      std::string text;
      text.reserve(count * 3);
      for (std::size_t i = 0; i < count; ++i) {
        if (placed & (std::size_t{1} << i)) text += delimiter;
        text += kDigits[address.bytes[i] >> 4];
        text += kDigits[address.bytes[i] & 0xF];
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::expected<MacAddress, std::string> parse(std::string_view text) {
  MacAddress address;
  auto fault = read(text, 6, address);
  if (!fault) return address;
  if (!fault->length) return std::unexpected(refusal(text, *fault));
  // Clears the bytes left by the failed 6-byte reading before the 8-byte one.
  address = MacAddress{};
  fault = read(text, 8, address);
  if (!fault) return address;
  return std::unexpected(refusal(text, *fault));
}

}  // namespace zorvan::user_server::mac_address
