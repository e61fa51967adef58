/*
 * Makes sure the store holds the built-in administrator account, with a hash that accepts the
 * configured password. The password is hashed first. The account is then looked up by its fixed
 * id, and the answer decides whether to create it, leave it alone or rewrite its hash. Every store
 * call goes through block_on, so the function waits on each one in turn.
 */
#include "server/auth/admin_bootstrap.hpp"

#include <exception>

#include "backend/store_rpc/account.hpp"
#include "common/consts.hpp"
#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "server/auth/credentials.hpp"

namespace zorvan::user_server::admin_bootstrap {
namespace {

constexpr std::string_view kTarget = "zorvan_user_server";

store::v1::Account new_admin_account(std::string hash) {
  store::v1::Account account;
  account.set_id(std::string(common::ADMIN_ACCOUNT_ID));
  account.set_username(std::string(common::ADMIN_USERNAME));
  account.set_first("Admin");
  account.set_hashed_password(std::move(hash));
  return account;
}

}  // namespace

Result<void> bootstrap_admin(const Backends& backends, std::string_view password) {
  std::string hash;
  // The hash is made before the lookup so that both the create path and the update path can use
  // it; an exception from bcrypt becomes an Internal failure.
  try {
    hash = bcrypt::hash(password);
  } catch (const std::exception& e) {
    return fail(grpc::StatusCode::INTERNAL, e.what());
  }

  store::v1::FindAccountRequest lookup;
  lookup.set_id(std::string(common::ADMIN_ACCOUNT_ID));
  auto found = block_on(backend::ask<store_rpc::find_account>(backends, lookup));

  if (!found) {
    // Only NotFound leads to creation; any other lookup error returns success after the warning.
    if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) {
      // Start-up goes on; the account may be fine, we just cannot tell.
      log::warn(kTarget, "Could not check the admin account", {{"err", display(found.error())}});
      return {};
    }
    store::v1::CreateAccountRequest create;
    *create.mutable_account() = new_admin_account(std::move(hash));
    auto created = block_on(backend::ask<store_rpc::create_account>(backends, create));
    if (!created) return fail(std::move(created.error()));
    log::info(kTarget, "Created admin account");
    return {};
  }

  if (!found->has_account()) return fail(grpc::StatusCode::INTERNAL, "Admin account lookup answered without an account");
  store::v1::Account account = std::move(*found->mutable_account());
  if (auto bad = credentials::utf8_error(account.hashed_password()))
    return fail(grpc::StatusCode::INTERNAL, *bad);

  // An error here means the comparison itself failed, not that the password differs; a mismatch
  // comes back as false.
  auto matches = bcrypt::check(password, account.hashed_password());
  if (!matches) {
    log::error(kTarget, "Failed validating password", {{"e", matches.error()}});
    return fail(grpc::StatusCode::INTERNAL, matches.error());
  }
  if (*matches) {
    log::debug(kTarget, "Admin password has not changed");
    return {};
  }

  // Only the hash changes; every other field goes back to the store as it was read.
  account.set_hashed_password(std::move(hash));
  store::v1::UpdateAccountRequest update;
  *update.mutable_account() = std::move(account);
  auto updated = block_on(backend::ask<store_rpc::update_account>(backends, update));
  if (!updated) return fail(std::move(updated.error()));
  log::info(kTarget, "Admin password has been updated");
  return {};
}

}  // namespace zorvan::user_server::admin_bootstrap
