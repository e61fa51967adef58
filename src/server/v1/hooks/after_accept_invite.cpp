#include "server/v1/hooks/after_accept_invite.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "backend/store_rpc/account.hpp"
#include "backend/store_rpc/invite.hpp"
#include "backend/store_rpc/team.hpp"
#include "core/log.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"

namespace zorvan::user_server::v1::after_accept_invite {

namespace {

const acl_check::Subject kSubject{kTarget, "an invite"};

using InviteRecord =
    finds::Field<&store::v1::FindInviteResponse::has_invite, &store::v1::FindInviteResponse::mutable_invite>;
using TeamRecord = finds::Field<&store::v1::FindTeamResponse::has_team, &store::v1::FindTeamResponse::mutable_team>;

}  // namespace

Task<Result<user::v1::AfterAcceptInviteResponse>> handle(Call& call,
                                                         const user::v1::AfterAcceptInviteRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));

  ZV_TRY(invite, finds::by_id<store_rpc::find_invite, InviteRecord>(call, request.id(), "an invite"));
  // Without an address the invitation names nobody, and an unfiltered account
  // lookup would pick a stranger.
  if (!invite.has_recipient_email()) co_return acl_check::deny(acl_check::Access::Modify, caller, kSubject);

  store::v1::FindAccountsRequest find_accounts;
  find_accounts.mutable_filter()->set_email(invite.recipient_email());
  ZV_TRY(accounts, backend::ask<store_rpc::find_accounts>(call.backends, find_accounts));
  user::v1::AfterAcceptInviteResponse response;
  // The caller's own account joins when it is among those with the address
  // and has confirmed it: another's unconfirmed sign-up under the same
  // address does not stand in its way. Otherwise the first account found
  // decides: none or unconfirmed, registration; confirmed, it must be the caller.
  const auto& found = accounts.accounts();
  const bool callers_own = std::any_of(found.begin(), found.end(), [&](const store::v1::Account& account) {
    return account.id() == caller && account.email_confirmed();
  });
  if (!callers_own) {
    if (found.empty() || !found[0].email_confirmed()) {
      response.set_suggest_redirect_to_registration(true);
      co_return response;
    }
    co_return acl_check::deny(acl_check::Access::Modify, caller, kSubject);
  }
  const std::string& joining = caller;

  if (invite.has_team_id()) {
    ZV_TRY(team, finds::by_id<store_rpc::find_team, TeamRecord>(call, invite.team_id(), "a team"));
    // The invitation speaks for its creator: it admits nobody into a team its
    // creator may no longer write (a team deleted and made again under the
    // same id by someone else).
    ZV_TRY(inviter_may, acl_check::can_write(call.backends, acl_check::owner_of(team), invite.created_by_account_id()));
    if (!inviter_may) {
      const acl_check::Subject about{kTarget, "a team", "team", invite.team_id()};
      co_return acl_check::deny(acl_check::Access::Modify, caller, about);
    }
    const auto& members = team.member_account_ids();
    if (std::find(members.begin(), members.end(), joining) == members.end()) {
      store::v1::UpdateTeamRequest update_team;
      *update_team.mutable_team() = std::move(team);
      update_team.mutable_team()->add_member_account_ids(joining);
      ZV_TRY(updated, backend::ask<store_rpc::update_team>(call.backends, update_team));
    }
  }

  store::v1::DeleteInviteRequest delete_invite;
  delete_invite.set_id(invite.id());
  auto deleted = co_await backend::ask<store_rpc::delete_invite>(call.backends, delete_invite);
  if (!deleted) {
    log::error(kTarget, "Failed deleting invite", {{"e", display(deleted.error())}});
    co_return fail(std::move(deleted.error()));
  }
  co_return response;
}

}  // namespace zorvan::user_server::v1::after_accept_invite
