#pragma once

// Parsing of absolute URLs the way web browsers parse them (the WHATWG URL
// Standard), as far as data sources need it: whether a URL parses, the
// reason when it does not, and the authority it names. International domain
// names go through libidn2 (UTS #46 processing); the rest of the rules are
// here. The path, query and fragment never make a URL fail and are not kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan::user_server::url_check {

// The reasons a URL fails to parse, in the words data source validation
// reports between parentheses.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIdna = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

struct Url {
  std::string scheme;                // lower case, without the colon
  bool has_authority = false;        // "scheme://..." (a host, possibly empty)
  std::string username;              // percent-encoded as serialized
  std::string password;              // percent-encoded as serialized
  std::string host;                  // serialized: a lower-case ASCII domain, a dotted IPv4 address,
                                     // a bracketed IPv6 address or an opaque host
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
};

// Parses an absolute URL; on failure, one of the reasons above.
std::expected<Url, std::string_view> parse(std::string_view input);

// The URL's authority as it serializes: "user:pass@host:port", with the user
// information only when there is some and the port only when it is not the
// scheme's default. Empty for a URL without an authority.
std::string authority(const Url& url);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace zorvan::user_server::url_check
