/*
 * Checks one OpenSSH public key line and derives its SHA-256 fingerprint. parse cuts the line at
 * its first two spaces and checks the characters of the algorithm and the key data. It decodes the
 * key data with decode_base64 and walks its length-prefixed fields with Reader. The first field
 * must name an algorithm in kKinds that equals the line's, read_body checks or skips the rest by
 * shape, and no bytes may remain. fingerprint hashes the decoded blob and writes the digest with
 * encode_base64, unpadded.
 */
#include "server/text/ssh_public_key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

namespace zorvan::user_server::ssh_public_key {

namespace {

// Indexed by a 6-bit value 0..63; digit is its inverse, so encoding and then decoding gives back
// the same bytes.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// These are std::string so read_body can return them as they are, leaving an empty string to mean
// no refusal.
const std::string kCharacters = "character encoding invalid";
const std::string kLength = "length invalid";
const std::string kUnknown = "unknown algorithm";
const std::string kCurve = "ecdsa curve invalid";
const std::string kPoint = "ecdsa point invalid";

// The value of one base64 digit; -1 for anything else ('=' included).
int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The characters the algorithm name and the key data may hold.
bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '=' || c == '@';
}

bool all_allowed(std::string_view text) {
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Fields of the SSH wire encoding: a 32-bit big-endian length, then the bytes.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  // Reads one field and advances past it; on failure rest_ is left as it was. Example: the bytes
  // 00 00 00 07 then "ssh-rsa" give out "ssh-rsa" and consume 11 bytes. out views the caller's
  // data, so that buffer must outlive it.
  bool field(std::string_view& out) {
    if (rest_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                            std::uint32_t{p[3]};
    // Comparing against size minus 4, which is at least 4 here, keeps the overflow that 4 + n
    // could hit for a length near 2^32 from happening.
    if (rest_.size() - 4 < n) return false;
    out = rest_.substr(4, n);
    rest_.remove_prefix(4 + std::size_t{n});
    return true;
  }
  // `count` fields whose content is not looked at (integers, applications).
  bool skip(int count) {
    std::string_view ignored;
    for (int i = 0; i < count; ++i)
      if (!field(ignored)) return false;
    return true;
  }
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// One accepted key algorithm. shape picks the field layout that read_body checks; curve and nid
// matter only for the two ECDSA shapes and are empty and 0 elsewhere.
struct Kind {
  std::string_view name;
  enum Shape { Dsa, Rsa, Ecdsa, Ed25519, SkEcdsa, SkEd25519 } shape;
  std::string_view curve;  // ECDSA kinds only: the curve's SSH name
  int nid;                 // and its OpenSSL name
};

constexpr std::array<Kind, 8> kKinds = {{
    {"ssh-dss", Kind::Dsa, {}, 0},
    {"ssh-rsa", Kind::Rsa, {}, 0},
    {"ecdsa-sha2-nistp256", Kind::Ecdsa, "nistp256", NID_X9_62_prime256v1},
    {"ecdsa-sha2-nistp384", Kind::Ecdsa, "nistp384", NID_secp384r1},
    {"ecdsa-sha2-nistp521", Kind::Ecdsa, "nistp521", NID_secp521r1},
    {"ssh-ed25519", Kind::Ed25519, {}, 0},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Kind::SkEcdsa, "nistp256", NID_X9_62_prime256v1},
    {"sk-ssh-ed25519@openssh.com", Kind::SkEd25519, {}, 0},
}};

// Whether `encoded` is a point of the curve (in any of the octet forms).
bool on_curve(int nid, std::string_view encoded) {
  // A fresh group and point are made on each call and freed before returning on every path. An
  // encoding that decodes to the point at infinity is refused as well.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  if (group == nullptr) return false;
  EC_POINT* point = EC_POINT_new(group);
  const bool ok = point != nullptr &&
                  EC_POINT_oct2point(group, point, reinterpret_cast<const unsigned char*>(encoded.data()),
                                     encoded.size(), nullptr) == 1 &&
                  EC_POINT_is_at_infinity(group, point) == 0;
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return ok;
}

const Kind* kind_named(std::string_view name) {
  for (const Kind& kind : kKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

// The key fields after the algorithm name; a refusal text, or empty.
std::string read_body(const Kind& kind, Reader& reader) {
  std::string_view value;
  switch (kind.shape) {
    case Kind::Dsa:  // p, q, g, y
      if (!reader.skip(4)) return kLength;
      break;
    case Kind::Rsa:  // e, n
      if (!reader.skip(2)) return kLength;
      break;
    case Kind::Ecdsa:
    case Kind::SkEcdsa:  // curve, point [, application]
      if (!reader.field(value)) return kLength;
      if (value != kind.curve) return kCurve;
      if (!reader.field(value)) return kLength;
      if (!on_curve(kind.nid, value)) return kPoint;
      if (kind.shape == Kind::SkEcdsa && !reader.skip(1)) return kLength;
      break;
    case Kind::Ed25519:
    case Kind::SkEd25519:  // key [, application]
      if (!reader.field(value)) return kLength;
      if (value.size() != 32) return kLength;
      if (kind.shape == Kind::SkEd25519 && !reader.skip(1)) return kLength;
      break;
  }
  return {};
}

}  // namespace

// Turns each group of four characters into three bytes; padding is taken only in the final group.
// Example: "TWE=" has one pad; the digits 19, 22 and 4 fill 18 bits, shifted 6 more, the low 8
// bits are zero, and "Ma" comes out. Empty input gives empty output.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length");
  const std::string invalid = "invalid Base64 encoding";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pads = 0;
    // A third '=' counts as padding only when the fourth character is '=' too; "AB=C" has no pad
    // and then fails when '=' is read as a digit.
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (int k = 0; k < 4 - pads; ++k) {
      const int d = digit(text[i + k]);
      if (d < 0) return std::unexpected(invalid);
      bits = (bits << 6) | static_cast<std::uint32_t>(d);
    }
    bits <<= 6 * pads;
    // The bits a padded group does not use must be zero.
    if ((pads == 1 && (bits & 0xff) != 0) || (pads == 2 && (bits & 0xffff) != 0)) return std::unexpected(invalid);
    out.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Three bytes make four characters. One or two trailing bytes make two or three characters,
// followed by "==" or "=" when pad is set. Example: "Ma" is 0x4D6100, giving "TWE" and then "=".
std::string encode_base64(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(bits >> (6 * k)) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t bits = std::uint32_t{p[i]} << 16;
    if (left == 2) bits |= std::uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(bits >> 6) & 63]);
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

std::expected<PublicKey, std::string> parse(std::string_view line) {
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);

  // Only a single space separates the fields, and a tab between them is refused by the character
  // check. Everything after the second space, spaces included, becomes the comment.
  const std::size_t first = line.find(' ');
  const std::string_view algorithm = line.substr(0, first);
  // A line starting with a space has an empty algorithm and fails here, before the character
  // check.
  if (algorithm.empty()) return std::unexpected(kLength);
  if (!all_allowed(algorithm)) return std::unexpected(kCharacters);
  if (first == std::string_view::npos) return std::unexpected(kLength);

  const std::string_view after = line.substr(first + 1);
  const std::size_t second = after.find(' ');
  const std::string_view data = after.substr(0, second);
  if (data.empty()) return std::unexpected(kLength);
  if (!all_allowed(data)) return std::unexpected(kCharacters);

  auto blob = decode_base64(data);
  if (!blob) return std::unexpected("Base64 encoding error: " + blob.error());

  Reader reader(*blob);
  std::string_view named;
  if (!reader.field(named)) return std::unexpected(kLength);
  const Kind* kind = kind_named(named);
  // The name must be known and must also equal the line's algorithm. A known name that differs
  // from the line fails as unknown too.
  if (kind == nullptr || named != algorithm) return std::unexpected(kUnknown);
  if (std::string refused = read_body(*kind, reader); !refused.empty()) return std::unexpected(std::move(refused));
  // Rejects any fields beyond the layout read_body expects and reports how many bytes were left.
  if (reader.remaining() != 0) {
    return std::unexpected("unexpected trailing data at end of message (" + std::to_string(reader.remaining()) +
                           " bytes)");
  }

  PublicKey key;
  key.algorithm = std::string(algorithm);
  key.blob = std::move(*blob);
  if (second != std::string_view::npos) key.comment = std::string(after.substr(second + 1));
  return key;
}

// The digest is 32 bytes, which encode to 43 characters without padding, so every fingerprint is
// 50 characters including "SHA256:".
std::string fingerprint(const PublicKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest);
  return "SHA256:" + encode_base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

}  // namespace zorvan::user_server::ssh_public_key
