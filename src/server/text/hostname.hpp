#pragma once

#include <string_view>

namespace zorvan::user_server::hostname {

// A host name: one or more labels joined by single dots; a label is ASCII
// letters, digits and hyphens, beginning and ending with a letter or digit.
// No length limit; nothing may follow the last label (a line break neither).
bool valid(std::string_view name);

}  // namespace zorvan::user_server::hostname
