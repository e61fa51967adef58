#pragma once

// OpenSSH public key lines, as `authorized_keys` and `*.pub` files hold them:
//
//   <algorithm> <key data in base64> [<comment>]
//
// The key data is the key in the SSH wire encoding of its algorithm, which
// begins with the algorithm's name again. Known kinds: ssh-dss, ssh-rsa,
// ecdsa-sha2-nistp256/384/521, ssh-ed25519 and the security-key forms
// sk-ecdsa-sha2-nistp256@openssh.com and sk-ssh-ed25519@openssh.com.

#include <expected>
#include <string>
#include <string_view>

namespace zorvan::user_server::ssh_public_key {

struct PublicKey {
  std::string algorithm;  // as the line and the key data name it
  std::string blob;       // the decoded key data
  std::string comment;    // what follows the key data, empty when nothing does
};

// Reads one line; white space at its end is ignored. A refusal carries the
// reason as text:
//   "character encoding invalid"  a character other than a letter, digit,
//                                 + - . / = @ in the algorithm or key data
//   "length invalid"              algorithm or key data missing or empty, or a
//                                 field inside the key data cut short
//   "Base64 encoding error: invalid Base64 encoding" / "... length"
//   "unknown algorithm"           an algorithm this reader does not know, or
//                                 the line and the key data naming different ones
//   "unexpected trailing data at end of message (N bytes)"
//   "ecdsa curve invalid"         an ECDSA key naming another curve than its algorithm
//   "ecdsa point invalid"         an ECDSA key whose point is not on its curve
std::expected<PublicKey, std::string> parse(std::string_view line);

// The key's fingerprint as `ssh-keygen -l` prints it by default: "SHA256:"
// and the unpadded base64 of the SHA-256 digest of the key data.
std::string fingerprint(const PublicKey& key);

// Standard base64 with padding; the refusal texts of `parse` without their
// "Base64 encoding error: " prefix.
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes, bool pad = true);

}  // namespace zorvan::user_server::ssh_public_key
