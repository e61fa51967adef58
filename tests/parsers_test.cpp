// The MAC address parser of device validation and the JSON reader of plan
// metadata, each against a table of texts.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/device_quota.hpp"
#include "core/debug_text.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "server/text/mac_address.hpp"

namespace {

namespace mac = zorvan::user_server::mac_address;
namespace json = zorvan::json;
using zorvan::common::device_quota::read_plan_metadata;

// ---------------------------------------------------------------------------
// MAC addresses

TEST(MacAddress, AcceptedForms) {
  struct Case {
    std::string text;
    std::vector<int> bytes;
  };
  const std::vector<Case> cases = {
      {"aa:bb:cc:dd:ee:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"AA:BB:CC:DD:EE:FF", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"aa-bb-cc-dd-ee-ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"aabbccddeeff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"0123.4567.89ab", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
      {":aa:bb:cc:dd:ee:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"aa:bbcc:ddee:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},  // a delimiter may be left out
      {"01:23:45:67:89:ab:cd:ef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
  };
  for (const Case& c : cases) {
    auto parsed = mac::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    // Only the first `size` entries of `bytes` are compared, so any unused tail of the array is
    // ignored; for example, "aabbccddeeff" has a size of 6 and "0123456789abcdef" has a size of 8.
    EXPECT_EQ(std::vector<int>(parsed->bytes.begin(), parsed->bytes.begin() + static_cast<long>(parsed->size)),
              c.bytes)
        << c.text;
  }
}

TEST(MacAddress, RefusalTextsAndPositions) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Texts whose length fits no accepted form (14, 18, 0, 26 and 11 characters here) are refused by
  // length alone, before any character is checked. Lengths that fit a form lead to a character
  // refusal instead; for example, the second colon of "aa::bb" sits at index 3 and is reported at
  // 4.
  const std::vector<Case> cases = {
      {"aa:bb:cc:dd:ee", "Invalid length of 14 characters"},
      {"aa:bb-cc:dd:ee:ff", "Unexpected character '-' at position 5"},  // a second kind of delimiter: its index
      {"aa:bb:cc:dd:ee:gg", "Unexpected character 'g' at position 16"},  // a wrong digit: its index plus one
      {"aa:bb:cc:dd:ee:ff:", "Invalid length of 18 characters"},
      {"", "Invalid length of 0 characters"},
      {"aa::bb:cc:dd:ee:ff", "Unexpected character ':' at position 4"},
      {"aa:bb:cc:dd:ee:ff:gg:hh", "Unexpected character 'g' at position 19"},
      {"aa:bb:cc:dd:ee:ff:00:11:22", "Invalid length of 26 characters"},
      {"aabbccddeef", "Invalid length of 11 characters"},
      {" aa:bb:cc:dd:ee:ff", "Unexpected character ' ' at position 1"},
      {"aa:bb:cc:dd:ee:f\xC3\xA9", "Unexpected character '\xC3\x83' at position 17"},  // the byte as Latin-1
      // The 6-byte reading ran short; the 8-byte reading finds the wrong character.
      {"aa:bb:cc:dd:ee:ff:0z", "Unexpected character 'z' at position 20"},
  };
  // The parse must fail before error() is read; the refusal text is then compared in full, wording
  // included.
  for (const Case& c : cases) {
    auto parsed = mac::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.refusal) << c.text;
  }
}

// Every lower-case text the parser reads as one address, each once; the
// canonical text is one of them.
TEST(MacAddress, SpellingsOfOneAddress) {
  // A six-byte dotted upper-case address and an eight-byte colon address, so the spelling count is
  // checked for both sizes.
  for (const std::string text : {"AABB.CC00.0001", "01:23:45:67:89:ab:cd:ef"}) {
    SCOPED_TRACE(text);
    auto address = mac::parse(text);
    ASSERT_TRUE(address.has_value());
    const auto all = mac::spellings(*address);
    // The totals are fixed by this test: 190 spellings for a six-byte address and 766 for an
    // eight-byte one.
    EXPECT_EQ(all.size(), address->size == 6 ? 190u : 766u);
    // Putting the spellings into a set and getting the same size proves that no spelling is listed
    // twice.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    for (const std::string& spelt : all) {
      // Every spelling must parse back to the very same bytes and size, so none of them is
      // ambiguous.
      auto again = mac::parse(spelt);
      ASSERT_TRUE(again.has_value()) << spelt;
      EXPECT_EQ(again->bytes, address->bytes) << spelt;
      EXPECT_EQ(again->size, address->size) << spelt;
      // No spelling holds an upper-case hex digit, so upper-case variants are never listed.
      EXPECT_EQ(spelt.find_first_of("ABCDEF"), std::string::npos) << spelt;
    }
    EXPECT_NE(std::find(all.begin(), all.end(), mac::canonical(*address)), all.end());
  }
  // A second address with zero bytes, checked for specific forms: bare hex, hyphens, dot per byte,
  // a leading colon and dotted groups of four.
  auto address = mac::parse("aa:bb:cc:00:00:01");
  ASSERT_TRUE(address.has_value());
  const auto all = mac::spellings(*address);
  for (const std::string& spelt :
       {"aabbcc000001", "aa-bb-cc-00-00-01", "aa.bb.cc.00.00.01", ":aa:bb:cc:00:00:01", "aabb.cc00.0001"})
    EXPECT_NE(std::find(all.begin(), all.end(), spelt), all.end()) << spelt;
  // The canonical text is lower-case, two-digit groups joined by colons, even when the input was
  // dotted upper case.
  EXPECT_EQ(mac::canonical(*mac::parse("AABB.CC00.0001")), "aa:bb:cc:00:00:01");
}

TEST(DebugText, QuotesLikeDiagnostics) {
  EXPECT_EQ(zorvan::debug_text::quoted_list({}), "[]");
  // Each element gets double quotes, with `"` and backslash escaped and a single quote left as is;
  // elements are joined by ", " inside brackets, and an empty list gives "[]".
  EXPECT_EQ(zorvan::debug_text::quoted_list({"aa", "b\"c\\", "it's"}), R"(["aa", "b\"c\\", "it's"])");
  EXPECT_EQ(zorvan::debug_text::quoted(std::string("\0\t\r\n\x01\x7f", 6)), R"("\0\t\r\n\u{1}\u{7f}")");
  // Bytes above 0x7f pass through quoted() unescaped.
  EXPECT_EQ(zorvan::debug_text::quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

// ---------------------------------------------------------------------------
// plan metadata

TEST(PlanMetadata, Limits) {
  struct Case {
    std::string text;
    // nullopt means the reader found no usable maxDevices value.
    std::optional<std::uint32_t> limit;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"maxPlanInstances": 3, "maxServiceInstances": {"nested": [1, "x", null, true]}})", std::nullopt},
      {R"({"maxDevices": null})", std::nullopt},
      {R"({"maxdevices": "x", "MaxDevices": 1})", std::nullopt},  // keys match exactly
      {R"({"maxDevices": 5})", 5},
      {" \n\t{ \"maxDevices\" : 0 }\r\n", 0},
      {R"({"maxDevices": 4294967295})", 4294967295u},
      {R"({"max\u0044evices": 9})", 9},
      {"[7]", 7},
      {"[null]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_plan_metadata(c.text);
    // Every text here must be accepted; on failure, error().text() shows the description with its
    // place.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
    EXPECT_EQ(read->max_devices, c.limit) << c.text;
  }
}

// Each fault's description and the place where reading stopped.
TEST(PlanMetadata, Faults) {
  struct Case {
    std::string text;
    // When `prefix` is set, line and column are not checked.
    std::string description;  // exact, or the beginning when `prefix`
    bool prefix;
    // line and column give where reading stopped. Column is the 1-based position of the last
    // character consumed, or 0 when nothing was consumed on that line (see "" and "  \n ").
    std::size_t line;
    std::size_t column;
  };
  // Column traces: in {"maxDevices": -1} the digit 1 is at index 16, giving column 17. In the
  // duplicate-key text, the closing quote of the second key is at index 29, giving column 30.
  // Nesting 50 deep reaches the field's type check, while 200 deep stops at the recursion limit.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value", false, 1, 0},
      {"  \n ", "EOF while parsing a value", false, 2, 1},
      {"x", "expected value", false, 1, 1},
      {"{} x", "trailing characters", false, 1, 4},
      {"7", "invalid type: integer `7`, expected struct PlanMetadata", false, 1, 1},
      {"\"s\"", "invalid type: string \"s\", expected struct PlanMetadata", false, 1, 3},
      {"null", "invalid type: null, expected struct PlanMetadata", false, 1, 4},
      {"true", "invalid type: boolean `true`, expected struct PlanMetadata", false, 1, 4},
      {R"({"maxDevices": -1})", "invalid value: integer `-1`, expected u32", false, 1, 17},
      {R"({"maxDevices": 4294967296})", "invalid value: integer `4294967296`, expected u32", false, 1, 25},
      {R"({"maxDevices": "5"})", "invalid type: string \"5\", expected u32", false, 1, 18},
      {R"({"maxDevices": 2.5})", "invalid type: floating point `2.5`, expected u32", false, 1, 18},
      {R"({"maxDevices": 1e3})", "invalid type: floating point `1000.0`, expected u32", false, 1, 18},
      {R"({"maxDevices": [5]})", "invalid type: sequence, expected u32", false, 1, 18},
      {R"({"maxDevices": 1, "maxDevices": 2})", "duplicate field `maxDevices`", false, 1, 30},
      {"{\n  \"maxDevices\": \"5\"\n}", "invalid type: string \"5\", expected u32", false, 2, 19},
      {R"({"maxDevices": 5,})", "trailing comma", false, 1, 18},
      {R"({"maxDevices" 5})", "expected `:`", false, 1, 15},
      {R"({"maxDevices": 5 "x": 1})", "expected `,` or `}`", false, 1, 18},
      {R"({5: 1})", "key must be a string", false, 1, 2},
      {R"({"a": [1, {"b": tru}]})", "expected ident", false, 1, 20},
      {R"({"a": 01})", "invalid number", false, 1, 8},
      {R"({"a": "\q"})", "invalid escape", false, 1, 9},
      {R"({"a": 1e999})", "number out of range", false, 1, 11},
      {R"({"maxDevices": 5)", "EOF while parsing an object", false, 1, 16},
      {"[]", "invalid length 0, expected struct PlanMetadata with 1 element", false, 1, 1},
      {"[1, 2]", "trailing characters", false, 1, 5},
      {"[1,]", "trailing comma", false, 1, 4},
      {R"({"a": "x)", "EOF while parsing a string", false, 1, 8},
      {std::string(50, '[') + std::string(50, ']'), "invalid type: sequence, expected u32", true, 0, 0},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded", true, 0, 0},
      {"{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded", true, 0, 0},
  };
  for (const Case& c : cases) {
    auto read = read_plan_metadata(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    const json::Error& e = read.error();
    if (c.prefix) {
      // rfind(description, 0) == 0 is a starts-with test; `continue` skips the place check for
      // these cases.
      EXPECT_EQ(e.description.rfind(c.description, 0), 0u) << c.text << ": " << e.text();
      continue;
    }
    EXPECT_EQ(e.description, c.description) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text << ": " << e.text();
    EXPECT_EQ(e.column, c.column) << c.text << ": " << e.text();
  }
  // text() appends " at line L column C" to the description.
  EXPECT_EQ(read_plan_metadata("").error().text(), "EOF while parsing a value at line 1 column 0");
}

// Only the server's own targets are written: "common::device_quota" stays out.
TEST(LogFilter, OwnTargetsOnly) {
  using zorvan::log::is_own_target;
  // A target matches when it is the server's name exactly or that name followed by "::"; a longer
  // name sharing the same prefix does not match.
  EXPECT_TRUE(is_own_target("zorvan_user_server"));
  EXPECT_TRUE(is_own_target("zorvan_user_server::v1::devices"));
  EXPECT_FALSE(is_own_target("common::device_quota"));
  EXPECT_FALSE(is_own_target("zorvan_user_server_extra"));
  EXPECT_FALSE(is_own_target("h2"));
  // Even with Trace enabled, an Error from a foreign target is not enabled, so the target filter
  // applies whatever the level.
  zorvan::log::init(zorvan::log::Level::Trace, false);
  EXPECT_FALSE(zorvan::log::enabled(zorvan::log::Level::Error, "common::device_quota"));
  EXPECT_TRUE(zorvan::log::enabled(zorvan::log::Level::Trace, "zorvan_user_server::v1::devices"));
  // A second init replaces the earlier level: at Info, Debug is off even for an own target.
  zorvan::log::init(zorvan::log::Level::Info, true);
  EXPECT_FALSE(zorvan::log::enabled(zorvan::log::Level::Debug, "zorvan_user_server::v1::devices"));
}

}  // namespace
