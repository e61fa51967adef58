#pragma once

#include <string_view>

namespace zorvan::common::consts {

// The built-in administrator account: created at start-up under this id,
// allowed to log in without a confirmed e-mail address and to read every record.
inline constexpr std::string_view ADMIN_ACCOUNT_ID = "c0qv8t3nr2ep6k94ms1h";
inline constexpr std::string_view ADMIN_USERNAME = "admin";

// The administrator password when ADMIN_PASSWORD is unset or not valid UTF-8.
inline constexpr std::string_view DEFAULT_ADMIN_PASSWORD = "brindlek";

}  // namespace zorvan::common::consts

namespace zorvan::common {
using consts::ADMIN_ACCOUNT_ID;
using consts::ADMIN_USERNAME;
using consts::DEFAULT_ADMIN_PASSWORD;
}  // namespace zorvan::common
