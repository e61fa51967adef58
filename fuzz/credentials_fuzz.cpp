// The pure parts of the credential checks: base64 and base64url decoding,
// the UTF-8 check and JSON Web Token verification. The first byte picks the
// function (and, for tokens, the clock); the rest is its input.
// fuzz-sources: src/server/auth/credentials.cpp src/core/async.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "proto/wire.hpp"
#include "server/auth/credentials.hpp"

namespace {

namespace cr = zorvan::user_server::credentials;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// Reference encoder: the standard alphabet with padding, or base64url without.
std::string encode(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += alphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  if (!url)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

// The offset an error text names ("... offset 3." / "... index 3"), if any.
std::size_t trailing_number(const std::string& text) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '.') --end;
  std::size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return start == end ? 0 : std::stoull(text.substr(start, end - start));
}

void base64(std::string_view text, bool url) {
  auto decoded = url ? cr::decode_base64url(text) : cr::decode_base64(text);
  if (decoded) {
    // Strict decoding accepts only the one canonical form.
    require(encode(*decoded, url) == text);
    if (url) require(cr::encode_base64url(*decoded) == text);
    return;
  }
  const std::string& error = decoded.error();
  if (error.starts_with("Invalid symbol") || error.starts_with("Invalid last symbol"))
    require(trailing_number(error) < text.size());
}

void utf8(std::string_view bytes) {
  auto error = cr::utf8_error(bytes);
  require(error.has_value() != zorvan::proto::is_utf8(bytes));
  if (error) {
    // Everything before the named index is valid; the index is inside the text.
    std::size_t at = trailing_number(*error);
    require(at < bytes.size());
    require(!cr::utf8_error(bytes.substr(0, at)).has_value());
  }
}

constexpr std::int64_t kClocks[] = {0, 59, 60, 1'700'000'000, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};

// A token whose header and claims are the fuzz input (split at the first NUL),
// correctly encoded and signed: only the JSON can make it fail.
void signed_token(std::string_view input, std::int64_t now) {
  const auto split = input.find('\0');
  const std::string_view header = input.substr(0, split);
  const std::string_view claims = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  const std::string key = "fuzz key";
  const std::string signing_input = encode(header, true) + "." + encode(claims, true);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), digest, &length);
  const std::string token = signing_input + "." + encode(std::string_view(reinterpret_cast<char*>(digest), length), true);

  auto verified = cr::verify_jwt(token, key, now);
  if (!verified) {
    const std::string& error = verified.error();
    require(error != "InvalidToken" && error != "InvalidSignature" && !error.starts_with("Base64 error"));
    return;
  }
  auto parsed_header = nlohmann::json::parse(header, nullptr, false);
  auto parsed_claims = nlohmann::json::parse(claims, nullptr, false);
  require(parsed_header.is_object() && parsed_header.value("alg", "") == "HS256");
  require(parsed_claims.is_object() && parsed_claims.value("user", "") == verified->user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::int64_t now = kClocks[(data[0] / 5) % std::size(kClocks)];
  switch (data[0] % 5) {
    case 0: base64(input, false); break;
    case 1: base64(input, true); break;
    case 2: utf8(input); break;
    case 3: (void)cr::verify_jwt(input, "fuzz key", now); break;
    default: signed_token(input, now); break;
  }
  return 0;
}
