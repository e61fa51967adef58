#pragma once

// Texts quoted the way diagnostics show them: in double quotes, with a double
// quote or a backslash preceded by a backslash, NUL, tab, carriage return and
// line feed as \0 \t \r \n, other control characters as \u{hex} (lower-case
// hexadecimal, no leading zeros), everything else (a single quote and any
// other UTF-8 text included) unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace zorvan::debug_text {

std::string quoted(std::string_view text);

// ["a", "b"]: each entry quoted, separated by a comma and a blank; [] when empty.
std::string quoted_list(const std::vector<std::string_view>& texts);

}  // namespace zorvan::debug_text
