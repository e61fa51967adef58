#pragma once

// AfterConfirmEmail (public): the web console's call once a person has
// followed the link of the confirmation e-mail, with the link's signed account
// id as `account_id`. It marks the account's address as confirmed and enrols
// the account in the default service plan.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/account_ops.pb.h"

namespace zorvan::user_server::v1::after_confirm_email {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::after_confirm_email";

// Builds a mailer first (the call needs a configured, reachable SMTP server;
// its status otherwise, with nothing read or written), then confirm_email.
Task<Result<user::v1::AfterConfirmEmailResponse>> handle(Call& call, const user::v1::AfterConfirmEmailRequest& request);

// Verifies `account_id` as accounts::signed_account_id under the settings'
// email_confirmation_secret; a text that does not verify is answered as an
// unknown account (NotFound "Account not found") without any store call.
// Then reads the account; when it is not confirmed yet, writes it back confirmed
// (every other field, the hash included, as read) and creates its instance of
// the default service plan, owned by the account and created by the built-in
// administrator. An account already confirmed is left alone. Store statuses
// pass unchanged; nothing is undone when a later step fails.
Task<Result<void>> confirm_email(Call& call, const user::v1::AfterConfirmEmailRequest& request);

}  // namespace zorvan::user_server::v1::after_confirm_email
