#pragma once

// The server's reader of JSON texts held in records (a plan's metadata and
// limits, the JSON form of a service instance). It reads a text straight into
// the values a caller asks for, in the way of a typed deserializer, and
// describes what it cannot read together with the place where it stopped:
//
//   EOF while parsing a value at line 1 column 0
//   invalid type: string "5", expected u32 at line 1 column 18
//   invalid value: integer `-1`, expected u32 at line 1 column 16
//   duplicate field `maxDevices` at line 1 column 13
//   trailing characters at line 1 column 7
//
// Lines count from 1; the column counts the bytes of that line up to the
// place (0 at its start). The descriptions of malformed JSON: "expected
// value", "expected ident", "invalid number", "number out of range",
// "EOF while parsing a value|a string|a list|an object", "expected `:`",
// "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
// "trailing comma", "trailing characters", "invalid escape", "invalid
// unicode code point", "lone leading surrogate in hex escape", "unexpected
// end of hex escape", "control character (\u0000-\u001F) found while parsing
// a string", "recursion limit exceeded". A value of the wrong kind is
// "invalid type: <found>, expected <wanted>" (found: "null", "boolean
// `true`", "integer `7`", "floating point `2.5`", "string \"x\"",
// "sequence", "map"); a number out of the wanted range is "invalid value:
// integer `n`, expected <wanted>".
//
// A struct is read from an object, its keys matched exactly (case included),
// other keys skipped with their values (which must still be well formed), a
// key given twice refused; or from an array, its fields read by position.
// An optional value reads null as absent.
//
// Use: describe the fields, then read the whole text:
//
//   std::optional<std::uint32_t> max_devices;
//   const json::Field fields[] = {
//       {"maxDevices", [&](json::Reader& r) { return json::into(r.optional_u32(), max_devices); }}};
//   auto read = json::read_struct(text, "PlanMetadata", fields);   // Read<void>
//   if (!read) ... read.error().text() ...

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::json {

struct Error {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;
  // "<description> at line <line> column <column>"
  std::string text() const;
};

template <class T>
using Read = std::expected<T, Error>;

class Reader;

// One field of a struct: its key, and how its value is read (the reader
// stands at the value).
struct Field {
  std::string_view key;
  std::function<Read<void>(Reader&)> read;
  // A field that must be given ("missing field `key`" otherwise); an
  // optional one simply stays unset.
  bool required = false;
};

// A member of an object read with Reader::object: its key, a second name it
// may also be given under (empty: none), and how its value is read (the
// reader stands at the value). `read` answers whether the value counts as
// given: a null read as "absent" does not, so the member may follow again.
struct Member {
  std::string_view key;
  std::string_view alias;
  std::function<Read<bool>(Reader&)> read;
};

// A point in time read from a date string: seconds and nanoseconds of UTC.
// A leap second reads as second 59 with the nanoseconds past 1,000,000,000.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // --- values: each reads one value where the reader stands ----------------------

  // A struct named `name` ("expected struct <name>"), from an object or an array.
  Read<void> structure(std::string_view name, std::span<const Field> fields);

  Read<std::uint32_t> u32();
  Read<std::uint64_t> u64();
  Read<std::int64_t> i64();
  Read<bool> boolean();
  Read<std::string> string();
  // The same, with null read as absent.
  Read<std::optional<std::uint32_t>> optional_u32();
  Read<std::optional<std::uint64_t>> optional_u64();
  Read<std::optional<std::string>> optional_string();

  // An object, and nothing else ("expected struct <name>" names any other
  // value): each key, compared exactly with both names of each member, reads
  // that member's value; a member given before under either name is
  // "duplicate field `<key>`"; keys of no member are skipped with their values.
  Read<void> object(std::string_view name, std::span<const Member> members);
  // An array of strings ("a sequence", each "a string").
  Read<std::vector<std::string>> string_list();
  // An object whose values are strings ("a map"), its pairs in text order
  // (a key may come twice).
  Read<std::vector<std::pair<std::string, std::string>>> string_map();
  // Whether null stands here; it is read when it does.
  Read<bool> null();
  // A date string: an RFC 3339 date-time ("2024-01-01T00:00:00.5+01:00",
  // "Z" or a numeric offset; a year may also carry a sign and more digits).
  // A string that is no such date-time is described as "input is out of
  // range", "no possible date and time matching input", "input contains
  // invalid characters", "premature end of input" or "trailing input".
  Read<Instant> date_time();

  // Any well-formed value, left unread.
  Read<void> skip();

  // Only white space is left.
  Read<void> end();

 private:
  enum class Found { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
  struct Value;

  std::optional<char> peek() const;
  std::optional<char> peek_ws();
  Error error_at(std::string description, std::size_t index) const;
  Error error(std::string description) const;       // where the reader stands
  Error peek_error(std::string description) const;  // just past the next byte
  Error fix(Error e) const;                         // a description without its place yet gets this one

  Read<void> ident(std::string_view rest);
  Read<std::string> raw_string();
  Read<Value> number();
  Read<Value> invalid_value();  // reads a value of any kind to describe it
  Read<std::optional<Value>> integer(std::string_view wanted);
  Read<void> skip_list();
  Read<void> skip_map();
  Read<std::optional<std::string>> next_key(bool& first);
  Read<bool> next_element(bool& first);
  Read<void> end_list();
  Read<void> end_map();
  Read<void> colon();
  Read<void> unsigned_number(std::uint64_t max, std::string_view wanted, std::uint64_t& out);
  static std::string describe(const Value& v);

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 128;
};

// Reads the whole text as the struct `name` (then only white space may follow).
Read<void> read_struct(std::string_view text, std::string_view name, std::span<const Field> fields);

// Stores a read value into `out`; the error passes.
template <class T, class U>
Read<void> into(Read<T> read, U& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

}  // namespace zorvan::json
