/*
 * Authenticates each User call before its handler runs. A call whose path ends in a public RPC
 * name passes at once. Any other call needs an authorization header holding a Bearer or Basic
 * credential, which the credentials module turns into an account id. That id is written into the
 * call's metadata under kCurrentUserId, and the activity is then reported to the store.
 */
#include "server/auth/authorize.hpp"

#include <algorithm>
#include <unordered_set>

#include "backend/store_rpc/activity.hpp"
#include "core/log.hpp"
#include "server/auth/credentials.hpp"
#include "server/transport/rpc_table.hpp"

namespace zorvan::user_server::authorize {
namespace {

constexpr std::string_view kTarget = "zorvan_user_server::authorize";

// The names of the RPC table's public rows.
const std::unordered_set<std::string_view>& public_names() {
  // Built on first use from the table's public rows and shared by all later calls; C++ runs this
  // initialisation once, even across threads.
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (const Rpc& rpc : rpc_table())
      if (rpc.is_public) out.insert(rpc.name);
    return out;
  }();
  return names;
}

// Visible ASCII or tab: what a header value may hold to be read as text.
bool readable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// What a header value may hold at all: no control bytes but tab, no DEL.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Unlike readable_header, bytes from 0x80 up pass here.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

}  // namespace

bool is_public(std::string_view path) {
  // The name is what follows the last slash, so "/pkg.Svc/Name" is checked as "Name"; a path
  // without a slash is never public.
  const auto slash = path.rfind('/');
  return slash != std::string_view::npos && public_names().contains(path.substr(slash + 1));
}

Task<Result<void>> authenticate(Call& call, std::string_view path) {
  if (is_public(path)) co_return {};

  auto header = call.metadata.first("authorization");
  if (!header) co_return fail(grpc::StatusCode::UNAUTHENTICATED, "An authorization header is required");
  if (!readable_header(*header)) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "failed to convert header to a str");

  static constexpr std::string_view kBearer = "Bearer ";
  static constexpr std::string_view kBasic = "Basic ";
  // The prefixes are case-sensitive, so "bearer x" is refused as unsupported.
  const bool bearer = header->starts_with(kBearer);
  if (!bearer && !header->starts_with(kBasic))
    co_return fail(grpc::StatusCode::UNAUTHENTICATED, "Unsupported authorization mechanism; use Bearer");
  // Copied: the metadata changes below.
  const std::string credential(header->substr(bearer ? kBearer.size() : kBasic.size()));

  auto check = bearer ? credentials::check_bearer(call.backends, call.settings.jwt_secret, credential)
                      : credentials::check_basic(call.backends, credential);
  auto account = co_await check;
  if (!account) co_return fail(std::move(account.error()));

  // The account id becomes a metadata value, so any byte a header value may not hold fails the
  // call.
  if (!valid_header_value(*account)) co_return fail(grpc::StatusCode::INTERNAL, "failed to parse header value");
  call.metadata.replace(kCurrentUserId, *account);

  store::v1::TrackActiveAccountRequest activity;
  activity.set_account_id(*account);
  auto tracked = co_await backend::ask<store_rpc::track_active_account>(call.backends, activity);
  if (!tracked) {
    log::error(kTarget, "Failed tracking daily active account",
               {{"err", display(tracked.error())}, {"account", *account}});
  }
  co_return {};
}

}  // namespace zorvan::user_server::authorize
