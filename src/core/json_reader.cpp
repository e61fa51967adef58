/*
 * Reads JSON text with one forward index over `text_`: each method skips whitespace, looks at the
 * next character, then either consumes one value or returns an Error placed at a line and column.
 * Scalar readers (integers, booleans, strings, dates and their nullable forms) sit under the
 * struct, record, list and map readers, which walk entries with next_element or next_key and throw
 * away unwanted values with skip. Every list or map entered lowers `depth_`, which is the
 * recursion limit when it reaches zero and is raised again only when the container ends without
 * error. When a value has the wrong type, invalid_value reads it in full so the error can name
 * what was found and stand where it ends. read_struct reads one struct and then allows nothing but
 * whitespace.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <vector>

#include "core/debug_text.hpp"

namespace zorvan::json {

std::string Error::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only the member matching `kind` is set: `flag` for Bool, one of the three numbers for Unsigned,
// Signed or Float, `text` for String; Null, Sequence and Map carry nothing.
struct Reader::Value {
  Found kind = Found::Null;
  bool flag = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
};

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 for anything but a hex digit in either case; hex4 turns that into "invalid escape".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p`, 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t p) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(p);
  std::size_t n;
  std::uint32_t cp;
  // ASCII is one byte here; raw_string has already turned away the control characters.
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 and above
  // start no sequence.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the text counts as none.
  if (p + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(p + i) & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, UTF-16 surrogates and values past 0x10FFFF: ED A0
  // 80 decodes to 0xD800 and gives 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// A float as diagnostics show it: the shortest digits that read back, never
// in exponent form, with a decimal point.
std::string float_text(double v) {
  // to_chars with a format and no precision gives the shortest digits that read back to the same
  // double; to_string is only the fallback when it fails.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(v);
  // Whole values get ".0": 3.0 prints as "3" in fixed form and shows as "3.0", 1e20 as
  // 100000000000000000000.0; infinities and NaN get nothing added.
  if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string unsigned_text(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// --- places -----------------------------------------------------------------------

Error Reader::error_at(std::string description, std::size_t index) const {
  Error e{std::move(description), 1, 0};
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

Error Reader::error(std::string description) const { return error_at(std::move(description), index_); }

// Places the error one byte further on, as if the character peeked at had been read: on a fresh
// reader it reports column 1, not 0; at the end of the text it stays at the end.
Error Reader::peek_error(std::string description) const {
  return error_at(std::move(description), std::min(index_ + 1, text_.size()));
}

std::optional<char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

// Consumes the whitespace it passes, so the index stays on the character returned.
std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek();
}

// --- scalars ----------------------------------------------------------------------

Read<void> Reader::ident(std::string_view rest) {
  // Callers have already consumed the first letter. Each byte is consumed before it is compared,
  // so a mismatch is placed just after the wrong byte: "nux" reports "expected ident" after the x.
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Read<std::string> Reader::raw_string() {
  // The reader stands on the opening quote.
  ++index_;
  // Plain bytes are copied as they are once checked; escapes are decoded to UTF-8.
  std::string out;
  while (true) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped; the index moves past the byte first so the error
    // counts it.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++index_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      // Non-ASCII bytes must form a whole, well-formed UTF-8 sequence, which is copied unchanged.
      const std::size_t n = utf8_length(text_, index_);
      if (n == 0) {
        ++index_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(text_.substr(index_, n));
      index_ += n;
      continue;
    }
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char escape = text_[index_++];
    switch (escape) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return std::unexpected(error("invalid escape"));
    }
    // Reads exactly four hex digits. With fewer than four bytes left the index jumps to the end,
    // so the EOF error stands at the end of the text; a bad digit is placed just after itself.
    auto hex4 = [&]() -> Read<std::uint32_t> {
      if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return std::unexpected(error("EOF while parsing a string"));
      }
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(text_[index_++]);
        if (d < 0) return std::unexpected(error("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      return v;
    };
    auto first = hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint32_t cp = *first;
    // A value from 0xDC00 to 0xDFFF cannot begin a pair and is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      if (text_[index_] != '\\') {
        ++index_;
        return std::unexpected(error("unexpected end of hex escape"));
      }
      ++index_;
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      if (text_[index_++] != 'u') return std::unexpected(error("unexpected end of hex escape"));
      auto second = hex4();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
  }
}

// Callers make sure the reader stands on a minus or a digit. The grammar is JSON's: an optional
// minus, a lone 0 or a digit 1 to 9 followed by digits, then an optional fraction and an optional
// exponent, each needing at least one digit. Integers become Unsigned or Signed when they fit,
// anything else Float.
Read<Reader::Value> Reader::number() {
  const std::size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return std::unexpected(error("invalid number"));
  const char lead = text_[index_++];
  if (!is_digit(lead)) return std::unexpected(error("invalid number"));
  if (lead == '0') {
    // A leading zero may not be followed by a digit: "01" fails, placed after the 1.
    if (auto next = peek(); next && is_digit(*next)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  // Marks where the integer digits end, so only they are parsed when there is no fraction or
  // exponent.
  const std::size_t integer_end = index_;
  bool is_float = false;
  if (auto next = peek(); next && *next == '.') {
    is_float = true;
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[index_])) return std::unexpected(peek_error("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (auto next = peek(); next && (*next == 'e' || *next == 'E')) {
    is_float = true;
    ++index_;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[index_++])) return std::unexpected(error("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }

  Value v;
  if (!is_float) {
    // The digits without the sign; from_chars fails on more than 64 bits, which sends the number
    // down the float path.
    const std::string_view digits = text_.substr(negative ? start + 1 : start, integer_end - (negative ? start + 1 : start));
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        v.kind = Found::Unsigned;
        v.unsigned_value = magnitude;
        return v;
      }
      // Negative magnitudes 1 to 2^63 fit: -9223372036854775808 becomes the smallest int64 by
      // two's complement negation. "-0" has magnitude 0, misses this branch and reads as the float
      // -0.0.
      if (magnitude >= 1 && magnitude <= (std::uint64_t{1} << 63)) {
        v.kind = Found::Signed;
        v.signed_value = static_cast<std::int64_t>(~magnitude + 1);
        return v;
      }
    }
  }
  // A float, or an integer beyond 64 bits read as one.
  const std::string_view all = text_.substr(start, index_ - start);
  // The whole token, sign, fraction and exponent included, is parsed as a double.
  double value = 0;
  auto [p, ec] = std::from_chars(all.data(), all.data() + all.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: too large is an error, too small reads
    // as (signed) zero.
    value = std::strtod(std::string(all).c_str(), nullptr);
    if (!std::isfinite(value)) return std::unexpected(error("number out of range"));
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return std::unexpected(error("number out of range"));
  }
  v.kind = Found::Float;
  v.float_value = value;
  return v;
}

// The names used in "invalid type" and "invalid value" errors: 7 gives "integer `7`", 1.5 gives
// "floating point `1.5`", a string gives its quoted text.
std::string Reader::describe(const Value& v) {
  switch (v.kind) {
    case Found::Null: return "null";
    case Found::Bool: return std::string("boolean `") + (v.flag ? "true" : "false") + "`";
    case Found::Unsigned: return "integer `" + unsigned_text(v.unsigned_value) + "`";
    case Found::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case Found::Float: return "floating point `" + float_text(v.float_value) + "`";
    case Found::String: return "string " + debug_text::quoted(v.text);
    case Found::Sequence: return "sequence";
    case Found::Map: return "map";
  }
  return "value";
}

// Reads the value where the reader stands, to name it in an "invalid type".
Read<Reader::Value> Reader::invalid_value() {
  Value v;
  // Callers have already seen a character here, so peek() holds one. Lists and maps are skipped
  // whole, so the error stands after the value; an error inside the value is returned instead of
  // the type error.
  const char c = *peek();
  switch (c) {
    case 'n': {
      ++index_;
      if (auto ok = ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
      v.kind = Found::Null;
      return v;
    }
    case 't': {
      ++index_;
      if (auto ok = ident("rue"); !ok) return std::unexpected(std::move(ok.error()));
      v.kind = Found::Bool;
      v.flag = true;
      return v;
    }
    case 'f': {
      ++index_;
      if (auto ok = ident("alse"); !ok) return std::unexpected(std::move(ok.error()));
      v.kind = Found::Bool;
      return v;
    }
    case '"': {
      auto s = raw_string();
      if (!s) return std::unexpected(std::move(s.error()));
      v.kind = Found::String;
      v.text = std::move(*s);
      return v;
    }
    case '[': {
      if (auto ok = skip_list(); !ok) return std::unexpected(std::move(ok.error()));
      v.kind = Found::Sequence;
      return v;
    }
    case '{': {
      if (auto ok = skip_map(); !ok) return std::unexpected(std::move(ok.error()));
      v.kind = Found::Map;
      return v;
    }
    default:
      if (c == '-' || is_digit(c)) return number();
      return std::unexpected(peek_error("expected value"));
  }
}

// "invalid type: <found>, expected <wanted>", placed where the value ends.
#define ZV_JSON_INVALID_TYPE(wanted)                                                                 \
  do {                                                                                               \
    auto found_value = invalid_value();                                                              \
    if (!found_value) return std::unexpected(std::move(found_value.error()));                       \
    return std::unexpected(error("invalid type: " + describe(*found_value) + ", expected " + std::string(wanted))); \
  } while (false)

// A minus or a digit is read as a number whatever the wanted type; other values go through
// invalid_value. Negative integers are an "invalid value" and floats an "invalid type": for u32,
// 4294967296 and -1 are invalid values and 1.0 is an invalid type.
Read<void> Reader::unsigned_number(std::uint64_t max, std::string_view wanted, std::uint64_t& out) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) ZV_JSON_INVALID_TYPE(wanted);
  auto v = number();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind) {
    case Found::Unsigned:
      if (v->unsigned_value > max)
        return std::unexpected(error("invalid value: " + describe(*v) + ", expected " + std::string(wanted)));
      out = v->unsigned_value;
      return {};
    case Found::Signed:
      return std::unexpected(error("invalid value: " + describe(*v) + ", expected " + std::string(wanted)));
    default:
      return std::unexpected(error("invalid type: " + describe(*v) + ", expected " + std::string(wanted)));
  }
}

// unsigned_number has kept the value within the u32 range, so the cast keeps it whole.
Read<std::uint32_t> Reader::u32() {
  std::uint64_t v = 0;
  if (auto ok = unsigned_number(std::numeric_limits<std::uint32_t>::max(), "u32", v); !ok)
    return std::unexpected(std::move(ok.error()));
  return static_cast<std::uint32_t>(v);
}

Read<std::uint64_t> Reader::u64() {
  std::uint64_t v = 0;
  if (auto ok = unsigned_number(std::numeric_limits<std::uint64_t>::max(), "u64", v); !ok)
    return std::unexpected(std::move(ok.error()));
  return v;
}

// Unsigned values above 9223372036854775807 are invalid values; floats such as 2.0 are an invalid
// type.
Read<std::int64_t> Reader::i64() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) ZV_JSON_INVALID_TYPE("i64");
  auto v = number();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->kind == Found::Signed) return v->signed_value;
  if (v->kind == Found::Unsigned) {
    if (v->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(error("invalid value: " + describe(*v) + ", expected i64"));
    return static_cast<std::int64_t>(v->unsigned_value);
  }
  return std::unexpected(error("invalid type: " + describe(*v) + ", expected i64"));
}

Read<bool> Reader::boolean() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  // Anything starting with t or f is taken as that literal: "tru" ends in an ident error, not a
  // type error.
  if (*c == 't' || *c == 'f') {
    ++index_;
    auto ok = ident(*c == 't' ? "rue" : "alse");
    if (!ok) return std::unexpected(std::move(ok.error()));
    return *c == 't';
  }
  ZV_JSON_INVALID_TYPE("a boolean");
}

Read<std::string> Reader::string() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') return raw_string();
  ZV_JSON_INVALID_TYPE("a string");
}

namespace {

// null as absent, anything else through `read`.
template <class T, class F>
Read<std::optional<T>> nullable(std::optional<char> next, F&& read, std::function<Read<void>()> null) {
  // Anything starting with n counts as null, so "nope" fails as an ident error, not as a type
  // error from `read`.
  if (next && *next == 'n') {
    if (auto ok = null(); !ok) return std::unexpected(std::move(ok.error()));
    return std::optional<T>();
  }
  auto v = read();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace

Read<std::optional<std::uint32_t>> Reader::optional_u32() {
  auto next = peek_ws();
  // peek_ws has consumed the whitespace; the null reader steps over the n and checks the rest.
  return nullable<std::uint32_t>(next, [&] { return u32(); }, [&] {
    ++index_;
    return ident("ull");
  });
}

Read<std::optional<std::uint64_t>> Reader::optional_u64() {
  auto next = peek_ws();
  return nullable<std::uint64_t>(next, [&] { return u64(); }, [&] {
    ++index_;
    return ident("ull");
  });
}

Read<std::optional<std::string>> Reader::optional_string() {
  auto next = peek_ws();
  return nullable<std::string>(next, [&] { return string(); }, [&] {
    ++index_;
    return ident("ull");
  });
}

// --- lists and maps ---------------------------------------------------------------------

Read<bool> Reader::next_element(bool& first) {
  // Called before each element, with `first` true for the first; a separating comma is consumed
  // here. It returns false at the closing bracket without consuming it, so the caller does that.
  // "[1,]" fails as a trailing comma, "[1 2]" as expected `,` or `]`.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    ++index_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Read<std::optional<std::string>> Reader::next_key(bool& first) {
  // Like next_element, for objects, and it also reads the key; nullopt at the closing brace, which
  // is left for the caller. The colon and the value are read by the caller.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first) {
    ++index_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = raw_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

Read<void> Reader::colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

Read<void> Reader::end_list() {
  // Used after a fixed number of elements: a closing bracket ends the list; [1,2,] for two
  // elements is a trailing comma, [1,2,3] is trailing characters.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    ++index_;
    auto after = peek_ws();
    if (after && *after == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Read<void> Reader::end_map() {
  // structure and object call it after next_key has stopped at the closing brace, so there it only
  // consumes that brace.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

Read<void> Reader::skip_list() {
  // Each level entered lowers depth_; reaching zero is the recursion limit. It is raised again
  // only when the list ends without error.
  if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  ++index_;
  bool first = true;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = skip(); !ok) return ok;
  }
  ++depth_;
  ++index_;  // the closing bracket
  return {};
}

Read<void> Reader::skip_map() {
  if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  ++index_;
  bool first = true;
  while (true) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto ok = colon(); !ok) return ok;
    if (auto ok = skip(); !ok) return ok;
  }
  ++depth_;
  ++index_;  // the closing brace
  return {};
}

Read<void> Reader::skip() {
  // Reads and discards one value of any kind, checking it as fully as reading it would: strings
  // are decoded and numbers range-checked, so "1e400" fails here too.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n': ++index_; return ident("ull");
    case 't': ++index_; return ident("rue");
    case 'f': ++index_; return ident("alse");
    case '"': {
      auto s = raw_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': return skip_list();
    case '{': return skip_map();
    default:
      if (*c == '-' || is_digit(*c)) {
        auto v = number();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Read<void> Reader::end() {
  // Only whitespace may follow the value.
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// --- structs -----------------------------------------------------------------------------

Read<void> Reader::structure(std::string_view name, std::span<const Field> fields) {
  // A struct may come as an array, its elements read in field order, or as an object keyed by
  // field name.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  const std::string wanted = "struct " + std::string(name);
  if (*c == '[') {
    if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
    ++index_;
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // Too few elements: [1] for two fields gives "invalid length 1, expected struct X with 2
        // elements".
        return std::unexpected(error("invalid length " + std::to_string(i) + ", expected " + wanted + " with " +
                                     std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements")));
      }
      if (auto ok = fields[i].read(*this); !ok) return ok;
    }
    // depth_ is restored before end_list, which refuses any element past the last field.
    ++depth_;
    return end_list();
  }
  if (*c == '{') {
    if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
    ++index_;
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // Fields are matched by exact key, one by one; i == fields.size() means the key is unknown.
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != **key) ++i;
      // A repeated key is refused before its colon is read, so the error stands just after the
      // key.
      if (i < fields.size() && seen[i])
        return std::unexpected(error("duplicate field `" + std::string(fields[i].key) + "`"));
      if (auto ok = colon(); !ok) return ok;
      // Unknown keys are allowed and their values skipped, however often they repeat.
      if (i == fields.size()) {
        if (auto ok = skip(); !ok) return ok;
        continue;
      }
      seen[i] = true;
      if (auto ok = fields[i].read(*this); !ok) return ok;
    }
    // Required fields are checked once the closing brace is seen and before it is consumed.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i])
        return std::unexpected(error("missing field `" + std::string(fields[i].key) + "`"));
    }
    ++depth_;
    return end_map();
  }
  ZV_JSON_INVALID_TYPE(wanted);
}

// --- records' JSON form ------------------------------------------------------------

Read<bool> Reader::null() {
  // Gives true after consuming null; false leaves the reader on the next value with the whitespace
  // consumed. Anything else starting with n is an ident error.
  auto c = peek_ws();
  if (!c || *c != 'n') return false;
  ++index_;
  if (auto ok = ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

Read<void> Reader::object(std::string_view name, std::span<const Member> members) {
  // Only the object form is accepted, and no member is reported missing when it is absent.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  const std::string wanted = "struct " + std::string(name);
  if (*c == '[') {
    // An array is no object: named as found, after its opening (and an
    // immediately closing) bracket.
    if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
    ++index_;
    if (auto next = peek_ws(); next && *next == ']') ++index_;
    return std::unexpected(error("invalid type: sequence, expected " + wanted));
  }
  if (*c != '{') ZV_JSON_INVALID_TYPE(wanted);
  if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  ++index_;
  std::vector<bool> seen(members.size(), false);
  bool first = true;
  while (true) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // A member matches by its key or by an alias that is not empty, so an empty key in the text
    // never matches through an empty alias.
    std::size_t i = 0;
    while (i < members.size() && members[i].key != **key && (members[i].alias.empty() || members[i].alias != **key)) ++i;
    if (i < members.size() && seen[i])
      return std::unexpected(error("duplicate field `" + std::string(members[i].key) + "`"));
    if (auto ok = colon(); !ok) return ok;
    if (i == members.size()) {
      if (auto ok = skip(); !ok) return ok;
      continue;
    }
    auto given = members[i].read(*this);
    if (!given) return std::unexpected(std::move(given.error()));
    // A member counts as seen only when its read reports true; a key whose read reported false may
    // appear again without a duplicate error.
    if (*given) seen[i] = true;
  }
  ++depth_;
  return end_map();
}

Read<std::vector<std::string>> Reader::string_list() {
  // Every element must be a string; null or a number is an invalid type.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '[') ZV_JSON_INVALID_TYPE("a sequence");
  if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  ++index_;
  std::vector<std::string> out;
  bool first = true;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto item = string();
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  ++depth_;
  ++index_;  // the closing bracket
  return out;
}

Read<std::vector<std::pair<std::string, std::string>>> Reader::string_map() {
  // Pairs keep document order, and a repeated key gives a second pair, not an error. Every value
  // must be a string.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '{') ZV_JSON_INVALID_TYPE("a map");
  if (--depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  ++index_;
  std::vector<std::pair<std::string, std::string>> out;
  bool first = true;
  while (true) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto ok = colon(); !ok) return std::unexpected(std::move(ok.error()));
    auto value = string();
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace_back(std::move(**key), std::move(*value));
  }
  ++depth_;
  ++index_;  // the closing brace
  return out;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts from years that start in March, so a leap day is the last day of its year; a 400-year
  // era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01: y
  // = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds toward negative infinity, so years -1 to -400 fall in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months from March count 0 to 11: March gives doy 0 on its first day, January (1 + 9 = 10)
  // gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// An RFC 3339 date-time, or the description of what is wrong with it.
std::expected<Instant, std::string> parse_date_time(std::string_view s) {
  // Accepts YYYY-MM-DD, then T, t or a blank, then HH:MM:SS, an optional fraction, and Z, z or an
  // offset ±HH:MM. Field ranges are checked as each field is read; the year range and the day of
  // the month are checked only after the whole text. "premature end of input" means the text ended
  // early, "input contains invalid characters" a wrong byte.
  const std::string short_input = "premature end of input";
  const std::string invalid = "input contains invalid characters";
  const std::string out_of_range = "input is out of range";
  std::size_t p = 0;
  // Exactly `n` digits.
  auto digits = [&](std::size_t n, std::int64_t& out) -> std::optional<std::string> {
    // With fewer than n bytes left the error is a premature end unless one of them is not a digit:
    // "2024-0" ends early, while "2024-0x" is invalid.
    if (p + n > s.size()) {
      for (std::size_t i = p; i < s.size(); ++i)
        if (!is_digit(s[i])) return invalid;
      return short_input;
    }
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(s[p + i])) return invalid;
      out = out * 10 + (s[p + i] - '0');
    }
    p += n;
    return std::nullopt;
  };
  auto expect = [&](auto accepts) -> std::optional<std::string> {
    if (p >= s.size()) return short_input;
    if (!accepts(s[p])) return invalid;
    ++p;
    return std::nullopt;
  };
  auto is = [](char wanted) { return [wanted](char c) { return c == wanted; }; };

  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // A signed year takes 4 to 10 digits; a digit past the tenth is left for the '-' check, which
  // then fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // A signed year of four or more digits.
    const bool negative = s[0] == '-';
    ++p;
    const std::size_t start = p;
    while (p < s.size() && is_digit(s[p]) && p - start < 10) year = year * 10 + (s[p++] - '0');
    if (p - start < 4) return std::unexpected(p >= s.size() ? short_input : invalid);
    if (negative) year = -year;
  } else if (auto e = digits(4, year)) {
    return std::unexpected(*e);
  }
  if (auto e = expect(is('-'))) return std::unexpected(*e);
  if (auto e = digits(2, month)) return std::unexpected(*e);
  if (month < 1 || month > 12) return std::unexpected(out_of_range);
  if (auto e = expect(is('-'))) return std::unexpected(*e);
  if (auto e = digits(2, day)) return std::unexpected(*e);
  if (day < 1 || day > 31) return std::unexpected(out_of_range);
  if (auto e = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::unexpected(*e);
  if (auto e = digits(2, hour)) return std::unexpected(*e);
  if (hour > 23) return std::unexpected(out_of_range);
  if (auto e = expect(is(':'))) return std::unexpected(*e);
  if (auto e = digits(2, minute)) return std::unexpected(*e);
  if (minute > 59) return std::unexpected(out_of_range);
  if (auto e = expect(is(':'))) return std::unexpected(*e);
  if (auto e = digits(2, second)) return std::unexpected(*e);
  // 60 is taken as a leap second.
  if (second > 60) return std::unexpected(out_of_range);
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    const std::size_t start = p;
    // Each digit adds its weight in nanoseconds: ".25" gives 250000000. From the tenth digit on
    // the weight is 0, so further digits are read but dropped, without rounding.
    std::int64_t scale = 100000000;
    while (p < s.size() && is_digit(s[p])) {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    // A dot needs at least one digit after it.
    if (p == start) return std::unexpected(p >= s.size() ? short_input : invalid);
  }
  // The offset is required; a text that ends after the seconds is premature.
  if (p >= s.size()) return std::unexpected(short_input);
  std::int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const bool negative = s[p] == '-';
    ++p;
    std::int64_t oh = 0, om = 0;
    if (auto e = digits(2, oh)) return std::unexpected(*e);
    if (auto e = expect(is(':'))) return std::unexpected(*e);
    if (auto e = digits(2, om)) return std::unexpected(*e);
    if (om > 59 || oh > 23) return std::unexpected(out_of_range);
    // Local time minus the offset gives UTC: 10:00+02:00 stores 08:00, since `offset` is 7200 and
    // is subtracted below.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::unexpected(invalid);
  }
  if (p != s.size()) return std::unexpected(std::string("trailing input"));

  // Checked once everything is read, so a wrong byte later in the text is reported in its place.
  if (year < kMinYear || year > kMaxYear) return std::unexpected(out_of_range);
  // 2023-02-29 has no such day and fails here; 2024-02-29 is accepted.
  if (day > static_cast<std::int64_t>(days_in_month(year, static_cast<unsigned>(month))))
    return std::unexpected(std::string("no possible date and time matching input"));
  // A leap second is kept as second 59 with one extra second of nanos: 23:59:60.5 gives nanos
  // 1500000000.
  if (second == 60) {
    second = 59;
    nanos += 1000000000;
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Instant out;
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.nanos = static_cast<std::int32_t>(nanos);
  return out;
}

}  // namespace

Read<Instant> Reader::date_time() {
  // The string's escapes are decoded before the date is parsed; a date error is placed just after
  // the closing quote.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '"') ZV_JSON_INVALID_TYPE("a date string");
  auto text = raw_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_date_time(*text);
  if (!parsed) return std::unexpected(error(std::move(parsed.error())));
  return *parsed;
}

#undef ZV_JSON_INVALID_TYPE

// Reads one struct through `fields` and refuses anything but whitespace after it.
Read<void> read_struct(std::string_view text, std::string_view name, std::span<const Field> fields) {
  Reader reader(text);
  if (auto ok = reader.structure(name, fields); !ok) return ok;
  return reader.end();
}

}  // namespace zorvan::json
