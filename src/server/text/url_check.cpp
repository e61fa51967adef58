/*
 * Parses absolute URLs by the WHATWG rules as far as scheme, authority and host go, into a Url and
 * an authority string. parse strips control characters and reads the scheme, then takes one of
 * three routes. File URLs keep only a host, special schemes skip any slashes and call
 * parse_authority, and other schemes read an authority only after "//". parse_authority splits
 * user information, host and port. parse_host chooses among a bracketed IPv6 address, an opaque
 * host and a domain, and a domain ending in a number becomes an IPv4 address.
 */
#include "server/text/url_check.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace zorvan::user_server::url_check {

namespace {

using Failure = std::unexpected<std::string_view>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only after is_hex has accepted c; for any other character the value falls outside
// 0..15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL to the bytes no host may hold, for domains only.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// Percent-encodes the bytes of `text` that are in the C0 control set, and,
// for user information, those of the userinfo set too.
std::string percent_encode(std::string_view text, bool userinfo) {
  static constexpr std::string_view kUserinfo = " \"#<>?`{}/:;=@[\\]^|";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool encode = c < 0x20 || c > 0x7e || (userinfo && kUserinfo.find(ch) != std::string_view::npos);
    if (!encode) {
      out.push_back(ch);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// A '%' not followed by two hex digits is copied as it is. Decoding is one pass, so "%2541"
// becomes "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Always returns at least one part. Empty text gives one empty part, and adjacent or trailing
// separators give empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// --- IPv4 -------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
// Values past 2^40 saturate; they fail every check all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether a domain's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string_view> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Failure(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Failure(kInvalidIpv4);
  const std::size_t n = numbers.size();
  // With n numbers the last one has 5 - n bytes: n = 1 allows values below 2^32, and n = 4 values
  // below 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return Failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i > 0) out.push_back('.');
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string_view> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // at returns '\0' past the end so that looking ahead never reads out of range; ended, not that
  // '\0', decides where the input stops.
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto ended = [&](std::size_t i) { return i >= input.size(); };
  // A leading colon must be the start of "::"; compress then points at piece 1, which leaves piece
  // 0 zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Failure(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!ended(p)) {
    if (piece == 8) return Failure(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return Failure(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !ended(p) && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot after the hex digits means those digits began a dotted IPv4 tail. p moves back to read
    // them again as decimal, and the tail must fit in the last two pieces.
    if (at(p) == '.' && !ended(p)) {
      if (length == 0) return Failure(kInvalidIpv6);
      p -= length;
      if (piece > 6) return Failure(kInvalidIpv6);
      int numbers_seen = 0;
      while (!ended(p)) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return Failure(kInvalidIpv6);
        }
        if (ended(p) || !is_digit(at(p))) return Failure(kInvalidIpv6);
        while (!ended(p) && is_digit(at(p))) {
          const unsigned number = at(p) - '0';
          // A number with a leading zero, such as "01", fails, and so does one above 255.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return Failure(kInvalidIpv6);
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return Failure(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Failure(kInvalidIpv6);
      break;
    }
    if (at(p) == ':' && !ended(p)) {
      ++p;
      if (ended(p)) return Failure(kInvalidIpv6);
    } else if (!ended(p)) {
      return Failure(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Failure(kInvalidIpv6);
  }
  return address;
}

// Writes the bracketed form in lower-case hex with no leading zeros in a piece. Example:
// [1,0,0,0,0,0,0,2] gives "[1::2]". A lone zero piece stays "0" because best_length starts at 1.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // At the run's start only one ':' is written, because the previous piece already wrote its
    // own; at index 0 there is none, so "::" is written. The rest of the run's zeros are then
    // skipped.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- domains ----------------------------------------------------------------------

struct Freed {
  void operator()(char* p) const { idn2_free(p); }
};

// One label through UTS #46 processing (libidn2): the ASCII form, or none.
std::optional<std::string> label_to_ascii(const std::string& label) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, Freed> owned(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// Whether an ASCII label in its ACE form ("xn--...") decodes to a valid name.
bool valid_ace_label(const std::string& label) {
  char* decoded = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
  std::unique_ptr<char, Freed> owned(decoded);
  if (rc != IDN2_OK || decoded == nullptr) return false;
  return label_to_ascii(decoded).has_value();
}

// Domain to ASCII: ASCII labels are lower-cased as they are (no STD3 rules,
// no hyphen or length checks); labels with other characters, and ACE labels,
// go through libidn2. The ideographic and full-width full stops separate
// labels like ".".
std::expected<std::string, std::string_view> domain_to_ascii(const std::string& domain) {
  std::string dotted;
  dotted.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = std::string_view(domain).substr(i);
    // Each of these three-byte sequences becomes one '.'; i += 2 together with the loop's
    // increment skips all three bytes.
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      dotted.push_back('.');
      i += 2;
    } else {
      dotted.push_back(domain[i]);
    }
  }
  std::string out;
  bool first = true;
  for (std::string_view label : split(dotted, '.')) {
    if (!first) out.push_back('.');
    first = false;
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string lowered;
    if (ascii) {
      for (char c : label) lowered.push_back(lower(c));
      if (lowered.starts_with("xn--") && !valid_ace_label(lowered)) return Failure(kInvalidIdna);
      out += lowered;
      continue;
    }
    auto converted = label_to_ascii(std::string(label));
    if (!converted) return Failure(kInvalidIdna);
    for (char c : *converted) out.push_back(lower(c));
  }
  if (out.empty()) return Failure(kInvalidIdna);
  return out;
}

// The host parser: `opaque` for the hosts of non-special schemes.
std::expected<std::string, std::string_view> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return Failure(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(address.error());
    return serialize_ipv6(*address);
  }
  if (opaque) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return Failure(kInvalidDomainCharacter);
    return percent_encode(input, false);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Failure(ascii.error());
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return Failure(kInvalidDomainCharacter);
  // Only a domain whose last label is numeric must be a valid IPv4 address: "1.2.3.4.5" fails with
  // kInvalidIpv4, while "example.5a" stays a domain.
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return Failure(address.error());
    return serialize_ipv4(*address);
  }
  return *ascii;
}

// The authority after "//" (special schemes: after any slashes): user
// information, host and port, up to the path, query or fragment.
std::expected<void, std::string_view> parse_authority(std::string_view rest, bool special, Url& url) {
  std::size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user information, so earlier ones belong to it and are encoded:
  // "a@b@host" gives username "a%40b". Only the first ':' starts the password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Failure(kEmptyHost);
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), true);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), true);
  }
  // The host ends at a colon outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) return Failure(kEmptyHost);
  url.has_authority = true;
  if (!host.empty()) {
    auto parsed = parse_host(host, !special);
    if (!parsed) return Failure(parsed.error());
    url.host = std::move(*parsed);
  }
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_digit(c)) return Failure(kInvalidPort);
      // Checking after each digit keeps port * 10 from overflowing. Leading zeros are allowed, so
      // "0080" is 80.
      port = port * 10 + (c - '0');
      if (port > 65535) return Failure(kInvalidPort);
    }
    if (!digits.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

bool windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The length is checked before anything else. The scheme must start with a letter and end at the
// first ':', so "example.com", which has no colon, fails as relative.
std::expected<Url, std::string_view> parse(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return Failure(kOverflow);
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  Url url;
  std::size_t p = 0;
  if (text.empty() || !is_alpha(text[0])) return Failure(kRelativeWithoutBase);
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' ||
                             text[p] == '.'))
    ++p;
  if (p == text.size() || text[p] != ':') return Failure(kRelativeWithoutBase);
  for (std::size_t i = 0; i < p; ++i) url.scheme.push_back(lower(text[i]));
  std::string_view rest = std::string_view(text).substr(p + 1);
  const auto slash = [](char c) { return c == '/' || c == '\\'; };

  // The host is read only after two slashes or backslashes. An empty host, a drive letter such as
  // "C:", or "localhost" all leave host empty.
  if (url.scheme == "file") {
    url.has_authority = true;  // a file URL always has a host, mostly an empty one
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      const std::string_view host = rest.substr(0, end);
      if (host.empty() || windows_drive_letter(host)) return url;
      auto parsed = parse_host(host, false);
      if (!parsed) return Failure(parsed.error());
      if (*parsed != "localhost") url.host = std::move(*parsed);
    }
    return url;
  }
  if (is_special(url.scheme)) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    auto parsed = parse_authority(rest, true, url);
    if (!parsed) return Failure(parsed.error());
    return url;
  }
  // Other schemes have an authority only after exactly "//"; "foo:/x" and "mailto:a@b" have none
  // and succeed once the scheme is read.
  if (rest.starts_with("//")) {
    auto parsed = parse_authority(rest.substr(2), false, url);
    if (!parsed) return Failure(parsed.error());
  }
  return url;
}

// Example: username "u", no password, host "h" and port 8080 give "u@h:8080". A password alone
// still writes '@', as in ":p@h".
std::string authority(const Url& url) {
  if (!url.has_authority) return {};
  std::string out;
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out.push_back('@');
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace zorvan::user_server::url_check
