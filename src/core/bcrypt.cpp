#include "core/bcrypt.hpp"

#include <crypt.h>

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>

namespace zorvan::bcrypt {
namespace {

constexpr std::size_t kHashLength = 60;
constexpr std::size_t kDigestLength = 31;  // the hash part after the salt

std::string_view cut(std::string_view password) { return password.substr(0, kMaxPasswordBytes); }

bool bcrypt_symbol(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Reads "$2b$12$<53 symbols>"; an error text when it is not that form.
std::expected<void, std::string> parse(std::string_view hash) {
  auto invalid = [&] { return std::unexpected("Invalid hash: " + std::string(hash)); };
  if (hash.size() != kHashLength || hash[0] != '$' || hash[3] != '$' || hash[6] != '$') return invalid();
  std::string_view prefix = hash.substr(1, 2);
  if (prefix != "2a" && prefix != "2b" && prefix != "2x" && prefix != "2y")
    return std::unexpected("Invalid Prefix: " + std::string(prefix));
  std::string_view cost = hash.substr(4, 2);
  if (cost[0] < '0' || cost[0] > '9' || cost[1] < '0' || cost[1] > '9')
    return std::unexpected("Invalid Cost: " + std::string(cost));
  int value = (cost[0] - '0') * 10 + (cost[1] - '0');
  if (value < 4 || value > 31) return std::unexpected("Cost needs to be between 4 and 31, got " + std::to_string(value));
  for (char c : hash.substr(7))
    if (!bcrypt_symbol(c)) return invalid();
  return {};
}

// crypt_r with `setting`; the empty string when libcrypt refuses it.
std::string run_crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

std::string hash(std::string_view password) {
  std::string phrase(cut(password));
  if (phrase.find('\0') != std::string::npos) throw std::runtime_error("password contains a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt) == nullptr)
    throw std::runtime_error("could not make a bcrypt salt");
  std::string out = run_crypt(phrase, salt);
  if (out.size() != kHashLength) throw std::runtime_error("bcrypt hashing failed");
  return out;
}

std::expected<bool, std::string> check(std::string_view password, std::string_view hash) {
  if (auto parsed = parse(hash); !parsed) return std::unexpected(parsed.error());
  std::string phrase(cut(password));
  // crypt() ends its input at a NUL byte; such a password never matches.
  if (phrase.find('\0') != std::string::npos) return false;
  std::string computed = run_crypt(phrase, std::string(hash));
  if (computed.size() != kHashLength) return std::unexpected("Invalid hash: " + std::string(hash));
  // Compare the digests only: the salt's last symbol may be written in more than one way.
  return CRYPTO_memcmp(computed.data() + kHashLength - kDigestLength, hash.data() + kHashLength - kDigestLength,
                       kDigestLength) == 0;
}

bool verify(std::string_view password, std::string_view hash) {
  auto matched = check(password, hash);
  return matched && *matched;
}

}  // namespace zorvan::bcrypt
