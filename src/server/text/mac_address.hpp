#pragma once

// MAC addresses as devices list them: 6 or 8 bytes, each two hexadecimal
// digits (either case). Before each byte, the first one included, one
// delimiter may stand (a colon, a hyphen or a full stop), the same one
// throughout the text; nothing may follow the last byte. So
// aa:bb:cc:dd:ee:ff, AA-BB-CC-DD-EE-FF, aabbccddeeff, 0123.4567.89ab and
// 01:23:45:67:89:ab:cd:ef are all addresses.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::user_server::mac_address {

struct MacAddress {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t size = 0;  // 6 or 8
};

// The address the whole text writes, or why it is none:
//   "Invalid length of <n> characters"          (n: the text's length in bytes)
//   "Unexpected character '<c>' at position <p>"
// The text is read as 6 bytes first; a wrong character ends that reading with
// its refusal. A text too short or too long for 6 bytes is read again as 8,
// and that reading's fault is the refusal. A delimiter other than the text's
// first one is placed at its own zero-based index; any other character where
// a digit is due at its index plus one. The character is the offending byte
// taken as a code point (a byte of a multi-byte character shows as the
// Latin-1 character of that byte), written in UTF-8.
std::expected<MacAddress, std::string> parse(std::string_view text);

// One text for each address: its bytes in lower-case digits, joined by colons.
std::string canonical(const MacAddress& address);

// Every lower-case text that `parse` reads as this address: without
// delimiters, and with one kind of delimiter before any non-empty set of its
// bytes (190 texts for 6 bytes, 766 for 8), the canonical text among them.
std::vector<std::string> spellings(const MacAddress& address);

}  // namespace zorvan::user_server::mac_address
