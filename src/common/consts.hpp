#pragma once

#include <string_view>

namespace zorvan::common::consts {

// The built-in administrator account: created at start-up under this id,
// allowed to log in without a confirmed e-mail address and to read every record.
inline constexpr std::string_view ADMIN_ACCOUNT_ID = "c0qv8t3nr2ep6k94ms1h";
inline constexpr std::string_view ADMIN_USERNAME = "admin";

}  // namespace zorvan::common::consts

namespace zorvan::common {
using consts::ADMIN_ACCOUNT_ID;
using consts::ADMIN_USERNAME;
}  // namespace zorvan::common

namespace zorvan::common::consts::service_offerings {

// The default service plan that every account joins once its e-mail address
// is confirmed: the Systems Management service on its Hobbyist plan.
inline constexpr std::string_view VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID = "c0fmuk2btmiltagla5d0";
inline constexpr std::string_view VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID = "c0fmvjibtmiltagla5dg";

}  // namespace zorvan::common::consts::service_offerings
