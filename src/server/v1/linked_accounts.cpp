/*
 * Serves the linked account RPCs. Create, update and delete are spelled out step by step with
 * crud::Kit helpers. Create and delete then re-read the account the link names and return it as
 * changed_account, but only when the caller may see it. validate lets a caller link only its own
 * account unless it is the administrator, and it requires that the account exists in the store.
 * The find and validation RPCs forward to Kit.
 */
#include "server/v1/linked_accounts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/consts.hpp"
#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/store_serde/account.hpp"

namespace zorvan::user_server::v1::linked_accounts {

namespace {

using Kit = crud::Kit<LinkedAccountFamily>;
using user::v1::ErrorObject;

// The account a linked account names after a write, when the caller may read
// it (the account itself or the administrator). The write has happened: a
// failing re-read is logged and leaves it out.
Task<std::optional<user::v1::Account>> reread_account(Call& call, std::string account_id, std::string_view caller,
                                                      const std::string& linked_id) {
  // Only the account itself or the administrator gets the account back. Anyone else gets nothing,
  // and no store call is made.
  if (account_id != caller && caller != common::ADMIN_ACCOUNT_ID) co_return std::nullopt;
  store::v1::FindAccountRequest request;
  // account_id is taken by value so it can be moved into the request.
  request.set_id(std::move(account_id));
  auto reply = co_await crud::ask<&backend::StoreClient::find_account>(call, request);
  if (!reply) {
    // The failure is logged with the link's id, which is empty when create got no record back. The
    // answer then goes out without the account.
    log::error(kTarget, "Failure re-reading account", {{"err", display(reply.error())}, {"linkedAccount", linked_id}});
    co_return std::nullopt;
  }
  // An account missing from the store is also left out; it does not fail the call.
  if (!reply->has_account()) co_return std::nullopt;
  // to_user drops the stored password hash.
  co_return store_serde::account::to_user(reply->account());
}

}  // namespace

// The stored record is not read; the checks depend only on the incoming link and the caller.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::LinkedAccount& linked,
                                                std::string_view caller, const store::v1::LinkedAccount*) {
  std::vector<ErrorObject> errors;
  // A missing identity provider is recorded and checking continues, so one answer can carry it
  // together with an account error.
  if (linked.identity_provider().empty()) errors.push_back(validation_errors::error("An identity provider is required"));
  // Without an account id there is nothing further to check.
  if (!linked.has_account_id()) {
    errors.push_back(validation_errors::error("A reference to a user is required"));
    co_return errors;
  }
  // A caller naming another account gets the same sentence as a nonexistent account, and no store
  // lookup is made. For example, caller A sending account_id B gets this error unless A is the
  // administrator.
  if (linked.account_id() != caller && caller != common::ADMIN_ACCOUNT_ID) {
    errors.push_back(validation_errors::error("A referenced user must be valid"));
    co_return errors;
  }
  // A store failure fails validation outright; it is not turned into a rule error.
  ZV_TRY(found, references::exists<&backend::StoreClient::find_account>(call, linked.account_id(), kTarget,
                                                                        "Failure looking up user"));
  if (!found) errors.push_back(validation_errors::error("A referenced user must be valid"));
  co_return errors;
}

Task<Result<user::v1::CreateLinkedAccountResponse>> create(Call& call,
                                                           const user::v1::CreateLinkedAccountRequest& request) {
  // The caller is authenticated, and the record is required, validated and built as a new record
  // for that caller, all before anything is stored.
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller));
  ZV_TRY(fresh, Kit::new_record(call, *record, caller));
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  auto response = Kit::answer<user::v1::CreateLinkedAccountResponse>(created);
  // created may hold no record; in that case the re-read logs under an empty id.
  const std::string linked_id = created ? created->id() : std::string();
  // The re-read uses the account id from the request and runs after the write, so its failure
  // cannot undo the create.
  auto account = co_await reread_account(call, record->account_id(), caller, linked_id);
  if (account) *response.mutable_changed_account() = std::move(*account);
  co_return response;
}

// The common shape, but the validation failure is logged as "Failure
// validating linked account".
Task<Result<user::v1::UpdateLinkedAccountResponse>> update(Call& call,
                                                           const user::v1::UpdateLinkedAccountRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(stored, Kit::find_stored(call, record->id()));
  // The incoming record is validated with the stored one at hand. Its errors are rejected before
  // the write rule, so rule errors are reported ahead of a missing right.
  ZV_TRY(found, Kit::errors(call, *record, caller, &stored));
  ZV_TRY(valid, validation_errors::reject(found, kTarget, "linked account"));
  // Only after validation passes is the right to write the stored record checked; then the two
  // records are merged and stored.
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  ZV_TRY(merged, Kit::merge(call, stored, *record, caller));
  ZV_TRY(updated, Kit::store_update(call, std::move(merged)));
  co_return Kit::answer<user::v1::UpdateLinkedAccountResponse>(updated);
}

Task<Result<user::v1::DeleteLinkedAccountResponse>> remove(Call& call,
                                                           const user::v1::DeleteLinkedAccountRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  // The record is loaded before the delete because the write rule needs it, and so does the later
  // account lookup.
  ZV_TRY(stored, Kit::find_stored(call, request.id()));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  ZV_TRY(removed, Kit::store_delete(call, request.id()));
  user::v1::DeleteLinkedAccountResponse response;
  // A link that named no account gets an empty response.
  if (!stored.has_account_id()) co_return response;
  // The copy read before the delete supplies both the account id and the id used for logging.
  auto account = co_await reread_account(call, stored.account_id(), caller, stored.id());
  if (account) *response.mutable_changed_account() = std::move(*account);
  co_return response;
}

Task<Result<user::v1::FindLinkedAccountResponse>> find_one(Call& call,
                                                           const user::v1::FindLinkedAccountRequest& request) {
  return Kit::find_one<user::v1::FindLinkedAccountResponse>(call, request);
}

Task<Result<user::v1::FindLinkedAccountsResponse>> find_many(Call& call,
                                                             const user::v1::FindLinkedAccountsRequest& request) {
  return Kit::find_many<user::v1::FindLinkedAccountsResponse>(call, request);
}

Task<Result<user::v1::ValidateLinkedAccountResponse>> validate_rpc(
    Call& call, const user::v1::ValidateLinkedAccountRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateLinkedAccountResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::linked_accounts
