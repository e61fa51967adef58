/*
 * Turns the credential of an authorization header into an account id. A bearer token is first
 * looked up as a stored access token. If the store confirms it, it is verified as an HS256 JWT:
 * base64url segments, a strictly read JSON header and claims, an HMAC-SHA256 signature compared in
 * constant time, then expiry and audience. A token the store does not confirm is tried as an API
 * key. A Basic credential is base64-decoded, checked as UTF-8, split at its first colon and
 * matched against the stored bcrypt hashes of the accounts with that username.
 */
#include "server/auth/credentials.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "backend/store_rpc/account.hpp"
#include "backend/store_rpc/activity.hpp"
#include "backend/store_rpc/api_key.hpp"
#include "common/consts.hpp"
#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace zorvan::user_server::credentials {
namespace {

constexpr std::string_view kTarget = "zorvan_user_server::authorize";

// ---------------------------------------------------------------------------
// base64

using Table = std::array<int, 256>;

// Maps each byte to its 6-bit symbol value, with -1 for bytes outside the alphabet; being
// constexpr, both tables below are built at compile time.
constexpr Table make_table(char c62, char c63) {
  Table table{};
  for (auto& v : table) v = -1;
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) table[static_cast<unsigned char>(letters[i])] = i;
  table[static_cast<unsigned char>(c62)] = 62;
  table[static_cast<unsigned char>(c63)] = 63;
  return table;
}

constexpr Table kStandard = make_table('+', '/');
constexpr Table kUrlSafe = make_table('-', '_');

// Required means the symbols, pads included, must come to a multiple of four; Refused means any
// '=' is an error.
enum class Padding { Required, Refused };

// The offset is the zero-based index into the input, and the byte is shown as a decimal number.
std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
  return std::unexpected("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Decodes in whole quads; the last quad (which may hold padding) is read on its
// own so that every error names the first offending offset.
std::expected<std::string, std::string> decode(std::string_view in, const Table& table, Padding padding) {
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  // With one symbol left over the input can never decode, but an unknown final byte is still
  // reported first, at offset n-1.
  if (rem == 1) {
    unsigned char last = static_cast<unsigned char>(in[n - 1]);
    if (last != '=' && table[last] < 0) return invalid_symbol(n - 1, last);
  }
  // The body is every whole quad but the last; the rest, at most four symbols, is the tail read
  // below. For n=8 the body is 4; for n=6 the body is 4 with two tail symbols; for n=4 or n=0 the
  // body is 0.
  std::size_t body = n - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  // This leaves room for every possible byte: for n=6 that is 6 bytes, of which 4 are used, and
  // the size is cut back at the end.
  std::string out(n / 4 * 3 + 3, '\0');
  char* next = out.data();
  // Each body quad packs 24 bits that leave as three bytes, high first; '=' maps to -1, so padding
  // inside the body is an invalid symbol.
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      unsigned char b = static_cast<unsigned char>(in[i + j]);
      if (table[b] < 0) return invalid_symbol(i + j, b);
      acc = acc << 6 | static_cast<std::uint32_t>(table[b]);
    }
    *next++ = static_cast<char>(acc >> 16);
    *next++ = static_cast<char>(acc >> 8);
    *next++ = static_cast<char>(acc);
  }

  std::array<std::uint32_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  // In the tail, '=' may only stand at the third or fourth place, and a symbol after a pad is
  // reported at the first pad's offset.
  for (std::size_t k = 0; body + k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(in[body + k]);
    if (b == '=') {
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, '=');
    if (table[b] < 0) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = static_cast<std::uint32_t>(table[b]);
  }
  // One symbol cannot fill a byte, so a non-empty input needs two symbols in the tail: "Q" fails
  // with length 1. Empty input passes and decodes to nothing.
  if (n > 0 && count < 2) return std::unexpected("Invalid input length: " + std::to_string(body + count));
  // Under Required, "QQ" fails and "QQ==" passes; under Refused, "QQ==" fails.
  if (padding == Padding::Required ? (pads + count) % 4 != 0 : pads > 0) return std::unexpected("Invalid padding");

  // Two symbols give one byte, three give two, and four give three.
  const std::size_t bytes = count * 6 / 8;
  std::uint32_t leftover = 0;
  // The symbols are packed from the top bit down, the first at bits 26 to 31.
  for (std::size_t i = 0; i < count; ++i) leftover |= morsels[i] << (26 - 6 * i);
  // Bits below the decoded bytes must be zero, so each byte string has one encoding. "QQ=="
  // (010000 010000) gives 0x41 with four zero bits left over, while "QR==" leaves 0001 and fails
  // as an invalid last symbol.
  const std::uint32_t stray = bytes == 0 ? leftover : leftover & (~std::uint32_t{0} >> (bytes * 8));
  if (count > 0 && stray != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + count - 1) + ".");
  }
  for (std::size_t i = 0; i < bytes; ++i) *next++ = static_cast<char>(leftover >> (24 - 8 * i));
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// ---------------------------------------------------------------------------
// Strict JSON reading of the token's header and claims

using nlohmann::json;

// Builds the document and records the member names of its top-level object
// in document order (the document keeps only the last of a repeated name),
// in one pass. The parser calls these members by their static type.
class DocumentScan : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DocumentScan(json& out) : json_sax_dom_parser(out, false) {}

  // Top-level names in document order, with repeats kept; read_object uses them to find
  // duplicates.
  std::vector<std::string> keys;
  std::optional<std::string> error;

  // depth_ counts the objects and arrays that are open, so only names directly inside the
  // top-level object, at depth 1, are recorded.
  bool start_object(std::size_t size) { return ++depth_, json_sax_dom_parser::start_object(size); }
  bool key(string_t& name) {
    if (depth_ == 1) keys.push_back(name);
    return json_sax_dom_parser::key(name);
  }
  bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
  bool start_array(std::size_t size) { return ++depth_, json_sax_dom_parser::start_array(size); }
  bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }
  // Keeps the parser's message and returns false to stop parsing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  int depth_ = 0;
};

// " at line 1 column 7": the place of the last character of the document.
std::string end_position(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
    --end;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
  std::size_t line_start = text.substr(0, end).rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
// becomes "syntax error ... at line 1 column 2".
std::string syntax_error(const std::string& what) {
  static constexpr std::string_view kAt = "parse error at line ";
  auto at = what.find(kAt);
  // Text that is not in the expected shape is returned unchanged.
  if (at == std::string::npos) return what;
  auto colon = what.find(": ", at);
  if (colon == std::string::npos) return what;
  std::string place = what.substr(at + kAt.size(), colon - at - kAt.size());  // "1, column 2"
  // "1, column 2" becomes "1 column 2".
  if (auto comma = place.find(", "); comma != std::string::npos) place.erase(comma, 1);
  std::string problem = what.substr(colon + 2);
  // Leave out the echo of the input ("; last read: '...'"): it may hold any byte.
  if (auto echo = problem.find("; last read: '"); echo != std::string::npos) {
    // 14 is the length of "; last read: '", so the search starts after the opening quote; with no
    // closing quote, the rest is dropped.
    auto close = problem.find("'", echo + 14);
    problem.erase(echo, close == std::string::npos ? std::string::npos : close + 1 - echo);
  }
  return problem + " at line " + place;
}

// Gives the shortest round-trip form, adding ".0" to whole numbers so that 3.0 reads "3.0" rather
// than "3".
std::string number_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos && text != "inf" && text != "-inf" && text != "nan") text += ".0";
  return text;
}

// Text for an error message: the kind of value and, for scalars, the value itself. Strings are
// JSON-escaped by dump, and objects and any other kind read "map".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + number_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + json(value.get<std::string>()).dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// A top-level JSON object whose named members appear at most once.
struct Document {
  json object;
  std::vector<std::string> keys;
  std::string_view text;  // what it was read from, for the place in an error

  std::unexpected<std::string> error(const std::string& problem) const {
    return std::unexpected(problem + end_position(text));
  }
  std::unexpected<std::string> wrong_type(const json& value, std::string_view expected) const {
    return error("invalid type: " + describe(value) + ", expected " + std::string(expected));
  }
  bool has(std::string_view name) const { return object.contains(name); }
};

std::expected<Document, std::string> read_object(std::string_view text, std::string_view struct_name,
                                                 std::initializer_list<std::string_view> fields) {
  // A leading UTF-8 byte-order mark is refused here, with the error for a text in which no value
  // starts.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  Document doc{{}, {}, text};
  DocumentScan scan(doc.object);
  // The strict flag makes anything after the value an error, and the last argument leaves comments
  // disallowed.
  json::sax_parse(text.begin(), text.end(), &scan, json::input_format_t::json, true, false);
  if (scan.error) return std::unexpected(syntax_error(*scan.error));
  doc.keys = std::move(scan.keys);
  // A valid document that is not an object, such as an array, fails as "invalid type: sequence,
  // expected struct Header".
  if (!doc.object.is_object()) return doc.wrong_type(doc.object, struct_name);
  std::set<std::string_view> seen;
  for (const auto& key : doc.keys) {
    // Only the listed names are checked; other names may repeat freely.
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) continue;
    if (!seen.insert(key).second) return doc.error("duplicate field `" + key + "`");
  }
  return doc;
}

// These are the names the header may carry without a parse error; verify_jwt accepts only HS256
// and answers InvalidAlgorithm for the rest.
constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                          "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// The header's algorithm name, after checking the header's known members.
std::expected<std::string, std::string> read_header(std::string_view text) {
  auto doc = read_object(text, "struct Header",
                         {"typ", "alg", "cty", "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256"});
  if (!doc) return std::unexpected(doc.error());
  // Members are checked in document order, so the earliest bad one in the text is reported; names
  // outside the list are ignored.
  for (const auto& key : doc->keys) {
    const json& value = doc->object.at(key);
    if (key == "alg") {
      if (!value.is_string()) return doc->wrong_type(value, "variant identifier");
      auto name = value.get<std::string>();
      if (std::find(kAlgorithms.begin(), kAlgorithms.end(), name) == kAlgorithms.end()) {
        std::string expected;
        // Builds the list as "`HS256`, `HS384`, ..." for the message.
        for (auto alg : kAlgorithms) expected += (expected.empty() ? "`" : ", `") + std::string(alg) + "`";
        return doc->error("unknown variant `" + name + "`, expected one of " + expected);
      }
    } else if (key == "typ" || key == "cty" || key == "jku" || key == "kid" || key == "x5u" || key == "x5t" ||
               key == "x5t#S256") {
      if (!value.is_null() && !value.is_string()) return doc->wrong_type(value, "a string");
    } else if (key == "x5c") {
      // A null x5c is allowed; otherwise every item must be a string.
      if (value.is_null()) continue;
      if (!value.is_array()) return doc->wrong_type(value, "a sequence");
      for (const auto& item : value)
        if (!item.is_string()) return doc->wrong_type(item, "a string");
    } else if (key == "jwk") {
      if (!value.is_null() && !value.is_object()) return doc->wrong_type(value, "struct Jwk");
    }
  }
  // This is checked after the members, so a wrongly typed member is reported before a missing alg.
  if (!doc->has("alg")) return doc->error("missing field `alg`");
  return doc->object.at("alg").get<std::string>();
}

// has_audience records a well-formed aud member; verify_jwt refuses every token that has one.
struct ReadClaims {
  Claims claims;
  bool has_audience = false;
};

std::expected<ReadClaims, std::string> read_claims(std::string_view text) {
  // nbf and sub are listed only so that a repeat of them fails; their values are never read.
  auto doc = read_object(text, "struct Claims", {"iss", "exp", "user", "nbf", "sub", "aud"});
  if (!doc) return std::unexpected(doc.error());
  ReadClaims out;
  for (const auto& key : doc->keys) {
    const json& value = doc->object.at(key);
    if (key == "iss") {
      if (value.is_string()) out.claims.iss = value.get<std::string>();
      else if (!value.is_null()) return doc->wrong_type(value, "a string");
    } else if (key == "exp") {
      // exp must be a non-negative integer. "-0" reads as a signed zero and is taken as 0, -5
      // fails as an invalid value, and a float or a string fails as an invalid type.
      if (value.is_number_unsigned()) out.claims.exp = value.get<std::uint64_t>();
      else if (value.is_number_integer() && value.get<std::int64_t>() == 0) out.claims.exp = 0;  // "-0"
      else if (value.is_number_integer())
        return doc->error("invalid value: " + describe(value) + ", expected u64");
      else return doc->wrong_type(value, "u64");
    } else if (key == "user") {
      // Unlike iss, user may not be null.
      if (!value.is_string()) return doc->wrong_type(value, "a string");
      out.claims.user = value.get<std::string>();
    } else if (key == "aud") {
      // An audience is a string or a list of strings; other values are not one.
      out.has_audience = value.is_string() ||
                         (value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); }));
    }
  }
  // exp is reported missing before user.
  if (!doc->has("exp")) return doc->error("missing field `exp`");
  if (!doc->has("user")) return doc->error("missing field `user`");
  return out;
}

// A non-null address handed to OpenSSL with length zero when the key is empty, since an empty
// view's data() may be null.
const unsigned char kNoKey = 0;

// The thread's HMAC-SHA256 context, keyed with `key` and ready for a message;
// none when OpenSSL gives none. The thread keeps it with its key, so that
// the next message under the same key (every access token) neither looks the
// algorithm up nor hashes the key again.
EVP_MAC_CTX* keyed_context(std::string_view key) {
  // A per-thread cache: key holds the key the context is set up with, and the destructor frees the
  // context when the thread ends.
  struct Keyed {
    EVP_MAC_CTX* context = nullptr;
    std::optional<std::string> key;  // none: not keyed
    ~Keyed() { EVP_MAC_CTX_free(context); }
  };
  // Fetched once per process and shared by every thread's context.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local Keyed keyed;
  if (hmac == nullptr) return nullptr;
  if (keyed.context == nullptr) {
    keyed.context = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // On failure the context is freed and reset, so the next call tries again from scratch.
    if (keyed.context == nullptr || EVP_MAC_CTX_set_params(keyed.context, params) != 1) {
      EVP_MAC_CTX_free(std::exchange(keyed.context, nullptr));
      return nullptr;
    }
  }
  const bool same = keyed.key == key;
  // The key is cleared before init so that a failed init leaves the context marked unkeyed, and
  // the next call sets the key again.
  keyed.key.reset();
  const auto* key_data = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  // A null key starts a message under the key already set.
  if (EVP_MAC_init(keyed.context, same ? nullptr : key_data, same ? 0 : key.size(), nullptr) != 1) return nullptr;
  keyed.key.emplace(key);
  return keyed.context;
}

std::string hs256(std::string_view input, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  EVP_MAC_CTX* context = keyed_context(key);
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // Any failure on the cached path falls back to the one-shot HMAC call with SHA-256 and the same
  // key.
  if (context == nullptr || EVP_MAC_update(context, data, input.size()) != 1 ||
      EVP_MAC_final(context, digest, &length, sizeof digest) != 1) {
    unsigned int one_shot = 0;
    HMAC(EVP_sha256(), key.empty() ? &kNoKey : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
         data, input.size(), digest, &one_shot);
    length = one_shot;
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// ---------------------------------------------------------------------------

bool is_built_in_key(std::string_view key) { return key == kBuiltInJwtKey; }

std::string hmac_sha256(std::string_view input, std::string_view key) { return hs256(input, key); }

// Standard alphabet with padding required, as Basic credentials use.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  return decode(text, kStandard, Padding::Required);
}

// URL-safe alphabet with padding refused, as the JWT segments use.
std::expected<std::string, std::string> decode_base64url(std::string_view text) {
  return decode(text, kUrlSafe, Padding::Refused);
}

std::string encode_base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Without padding, one leftover byte becomes two symbols and two become three: the single byte
  // 0x61 encodes as "YQ".
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto invalid = [](std::size_t length, std::size_t from) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(from);
  };
  auto incomplete = [](std::size_t from) { return "incomplete utf-8 byte sequence from index " + std::to_string(from); };
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };

  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The width comes from the lead byte; stray continuation bytes, C0, C1 and F5 to FF give 0 and
    // fail as one invalid byte.
    int width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3 : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(1, start);
    // A lead byte at the end of the input is incomplete rather than invalid.
    if (start + 1 >= n) return incomplete(start);
    const unsigned char second = at(start + 1);
    bool second_ok = false;
    switch (width) {
      case 2: second_ok = continuation(second); break;
      case 3:
        // The second byte's range excludes overlong forms after E0 and F0, surrogates after ED,
        // and values above U+10FFFF after F4.
        second_ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : first == 0xED ? second >= 0x80 && second <= 0x9F
                                    : continuation(second);
        break;
      default:
        second_ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                    : continuation(second);
    }
    if (!second_ok) return invalid(1, start);
    for (int k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete(start);
      // The count is the number of bytes accepted so far: E2 82 41 fails as an invalid sequence of
      // 2 bytes from index 0.
      if (!continuation(at(start + k))) return invalid(static_cast<std::size_t>(k), start);
    }
    i = start + static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::expected<Claims, std::string> verify_jwt(std::string_view token, std::string_view key, std::int64_t now) {
  // The token is split at its last two dots: the signature after the last, the payload between,
  // and the header before. A dot left in the header then fails base64url decoding.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
  const std::string_view signature = token.substr(last_dot + 1);
  const std::string_view signing_input = token.substr(0, last_dot);
  const auto middle_dot = signing_input.rfind('.');
  if (middle_dot == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
  const std::string_view encoded_header = signing_input.substr(0, middle_dot);
  const std::string_view encoded_payload = signing_input.substr(middle_dot + 1);

  auto header = decode_base64url(encoded_header);
  if (!header) return std::unexpected("Base64 error: " + header.error());
  auto algorithm = read_header(*header);
  if (!algorithm) return std::unexpected("JSON error: " + algorithm.error());
  // The header is read and its algorithm checked before the signature is computed.
  if (*algorithm != "HS256") return std::unexpected(std::string("InvalidAlgorithm"));

  // The signature is compared as base64url text in constant time; since it is never decoded, only
  // the exact encoding of the computed MAC matches.
  const std::string expected = encode_base64url(hs256(signing_input, key));
  if (expected.size() != signature.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0)
    return std::unexpected(std::string("InvalidSignature"));

  // The payload is decoded and read only once the signature holds.
  auto payload = decode_base64url(encoded_payload);
  if (!payload) return std::unexpected("Base64 error: " + payload.error());
  auto claims = read_claims(*payload);
  if (!claims) return std::unexpected("JSON error: " + claims.error());

  constexpr std::int64_t kLeeway = 60;
  // There are sixty seconds of leeway: at now=1000, an exp of 939 has expired while 940 passes.
  // With now below 60, nothing expires.
  if (now >= kLeeway && claims->claims.exp < static_cast<std::uint64_t>(now - kLeeway))
    return std::unexpected(std::string("ExpiredSignature"));
  // Any well-formed audience refuses the token; this is checked after expiry.
  if (claims->has_audience) return std::unexpected(std::string("InvalidAudience"));
  return std::move(claims->claims);
}

// ---------------------------------------------------------------------------

Task<Result<std::string>> check_bearer(const Backends& backends, std::string_view key, std::string_view token) {
  store::v1::FindAccessTokenRequest lookup;
  lookup.set_token(std::string(token));
  // Any failed lookup, not only NotFound, sends the token on to the API-key check.
  auto confirmed = co_await backend::ask<store_rpc::find_access_token>(backends, lookup);
  if (confirmed) {
    auto claims = verify_jwt(token, key, static_cast<std::int64_t>(std::time(nullptr)));
    if (!claims) {
      log::error(kTarget, "Failed decoding JWT token", {{"err", claims.error()}});
      // The verification text, such as "InvalidSignature", is what the caller gets back.
      co_return fail(grpc::StatusCode::INVALID_ARGUMENT, claims.error());
    }
    // The user claim becomes the account id.
    co_return std::move(claims->user);
  }

  // Not an access token the store knows: maybe an API key. An empty text is
  // no key, whatever keys without text the store may hold.
  if (token.empty()) co_return fail(grpc::StatusCode::UNAUTHENTICATED, "Invalid bearer token");
  store::v1::FindApiKeysRequest keys;
  keys.mutable_filter()->set_private_key(std::string(token));
  auto found = co_await backend::ask<store_rpc::find_api_keys>(backends, keys);
  if (!found) co_return fail(std::move(found.error()));
  if (found->api_keys().empty()) co_return fail(grpc::StatusCode::UNAUTHENTICATED, "Invalid bearer token");
  // When several keys match, the first one's creator is the account.
  co_return found->api_keys(0).created_by_account_id();
}

Task<Result<std::string>> check_basic(const Backends& backends, std::string_view credential) {
  auto decoded = decode_base64(credential);
  if (!decoded) {
    log::error(kTarget, "Failed decoding basic token", {{"err", decoded.error()}});
    co_return fail(grpc::StatusCode::INVALID_ARGUMENT, decoded.error());
  }
  if (auto bad = utf8_error(*decoded)) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, *bad);

  const std::string_view text = *decoded;
  // The credential is split at the first colon, so the password may hold colons and the username
  // may not.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) co_return fail(grpc::StatusCode::UNAUTHENTICATED, "Authorization failed");
  const std::string_view username = text.substr(0, colon);
  const std::string_view password = text.substr(colon + 1);

  store::v1::FindAccountsRequest lookup;
  lookup.mutable_filter()->set_username(std::string(username));
  auto found = co_await backend::ask<store_rpc::find_accounts>(backends, lookup);
  if (!found) co_return fail(std::move(found.error()));

  for (const auto& account : found->accounts()) {
    // Accounts need a confirmed email, except the built-in admin.
    if (account.id() != common::ADMIN_ACCOUNT_ID && !account.email_confirmed()) continue;
    const std::string& hash = account.hashed_password();
    // A stored hash that is not UTF-8 ends the whole check with that error rather than moving on
    // to the next account.
    if (auto bad = utf8_error(hash)) {
      log::error(kTarget, "Failed decoding stored password hash", {{"err", *bad}});
      co_return fail(grpc::StatusCode::INVALID_ARGUMENT, *bad);
    }
    // Runs on the blocking pool at Credentials priority; the first account whose hash verifies
    // wins.
    auto matches = co_await offload([&] { return bcrypt::verify(password, hash); }, BlockingPool::Priority::Credentials);
    if (matches) co_return account.id();
  }
  co_return fail(grpc::StatusCode::UNAUTHENTICATED, "Authorization failed");
}

}  // namespace zorvan::user_server::credentials
