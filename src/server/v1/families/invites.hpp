#pragma once

// The invitation RPCs. Any account may invite somebody into a team it may
// write (or into no team); an invitation is read by its creator and the
// built-in administrator, and withdrawn only by its creator. Acceptance is
// in after_accept_invite.

#include <string_view>
#include <vector>

#include "backend/store_rpc/invite.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/invite.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/invite_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server

namespace zorvan::user_server::v1::invites {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::invites";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);

// Invitations have no validation rule: the list is always empty.
std::vector<user::v1::ErrorObject> validate(Call& call, const user::v1::Invite& invite, std::string_view caller,
                                            const store::v1::Invite* stored);

// CreateInvite: caller, record, validation, the write rule of the team it
// names, then the store write with the caller as creator.
struct InviteFamily;

// Before an invite is written: the caller may invite into a team only when it
// may write that team; a team that cannot be found cannot be written.
Task<Result<void>> check_write(Call& call, const crud::Writing<InviteFamily>& writing);

// ValidateInvite reads neither the caller nor the record.

// The family description (server/v1/kit/crud.hpp). Invitations belong to their
// creator; the store has no update for them.
struct InviteFamily {
  using User = user::v1::Invite;
  using Stored = store::v1::Invite;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "an invite";
  static constexpr std::string_view noun = "invite";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Invite>;
  static constexpr const auto& find = store_rpc::find_invite;
  static constexpr const auto& find_many = store_rpc::find_invites;
  static constexpr const auto& create = store_rpc::create_invite;
  static constexpr const auto& remove = store_rpc::delete_invite;
  static const auto& record(const auto& message) { return message.invite(); }
  static auto* mutable_record(auto& message) { return message.mutable_invite(); }
  static bool has_record(const auto& message) { return message.has_invite(); }
  static auto* mutable_records(auto& message) { return message.mutable_invites(); }
  static constexpr auto to_store = &store_serde::invite::to_store;
  static constexpr auto to_user = &store_serde::invite::to_user;
  static constexpr auto filter_to_store = &store_serde::invite::filter_to_store;
  static constexpr auto validate = &invites::validate;
  static constexpr auto check_write = &invites::check_write;
};

}  // namespace zorvan::user_server::v1::invites
