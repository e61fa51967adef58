// The OpenSSH public key reader: never crashes; what it reads it reads again
// from the key data it kept; its base64 is canonical both ways.
// fuzz-sources: src/server/text/ssh_public_key.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "server/text/ssh_public_key.hpp"

namespace {

namespace ssh = zorvan::user_server::ssh_public_key;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes survive base64 and come back; accepted base64 is the one
  // encoding of what it decodes to.
  const std::string encoded = ssh::encode_base64(text);
  auto decoded = ssh::decode_base64(encoded);
  require(decoded.has_value() && *decoded == text);
  if (auto back = ssh::decode_base64(text)) require(ssh::encode_base64(*back) == text);

  auto key = ssh::parse(text);
  if (!key) {
    require(!key.error().empty());
    return 0;
  }
  // The key alone, without comment, reads as the same key.
  auto again = ssh::parse(key->algorithm + " " + ssh::encode_base64(key->blob));
  require(again.has_value() && again->algorithm == key->algorithm && again->blob == key->blob &&
          again->comment.empty());
  const std::string fingerprint = ssh::fingerprint(*key);
  require(fingerprint.size() == 7 + 43 && fingerprint.rfind("SHA256:", 0) == 0);
  return 0;
}
