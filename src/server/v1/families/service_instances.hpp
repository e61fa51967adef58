#pragma once

// The service instance RPCs. An instance is one account's use of a service
// under one of its plans: it reserves devices (which the caller must be able
// to write), and may be billed by a Stripe subscription that only the server
// sets. The account it is assigned to (`owner_account_id`, else its creator)
// may read it; only its creator may change or delete it. No team grants
// access. Creation runs the before-create lambda hooks of the built-in
// administrator; changes reconfigure the devices concerned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/store_rpc/service_instance.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/clients/stripe.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/service_instance.hpp"
#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/service_instance_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server

namespace zorvan::user_server::v1::service_instances {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::service_instances";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);

// The lambda trigger types of instance creation, kept by the store.
inline constexpr std::string_view kBeforeCreateTrigger = "ci46ak932ckr6drbuajg";
inline constexpr std::string_view kAfterCreateTrigger = "ci46bh132ckr6drbujdg";

// The instance rules for `caller`, in order: at most references::kMaxListed
// device ids ("A service instance may list at most 1000 devices") and SSH key
// ids ("A service instance may list at most 1000 ssh keys"), answered before
// any look-up; a plan and a service that the store holds, a well-formed
// `hostname` metadata value, the plan's instance limits of the caller (unless
// `existing`), devices the caller may write (each named once, looked up a few
// at a time; one it cannot read is invalid; one it may read but not write is
// PermissionDenied, the first such in list order), and no SSH key named anew
// (not in the `stored` instance's list; null: every one) that the caller may
// not read ("An ssh key, when referenced, must be valid", once; one the store
// does not hold is left as named). A lookup failing with anything but NotFound,
// and plan metadata that is not JSON, end it with a status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::ServiceInstance& instance,
                                                          std::string_view caller, bool existing,
                                                          const store::v1::ServiceInstance* stored = nullptr);

// The rules in the family's shape: existing exactly when there is a stored instance.
Task<Result<std::vector<user::v1::ErrorObject>>> validate_record(Call& call, const user::v1::ServiceInstance& instance,
                                                                 std::string_view caller,
                                                                 const store::v1::ServiceInstance* stored);

// The stored form: an unset owner is the caller.
void normalize(store::v1::ServiceInstance& instance, std::string_view caller);

// Whether a `hostname` metadata value is well formed: labels of ASCII letters,
// digits and inner hyphens, joined by single dots.
bool valid_hostname(std::string_view name);

// The read rule (the administrator, or the owner account, else the creator)
// and the write rule (the creator alone), each with its denial: a warning
// "Unauthorized attempt to access a service instance" ("... to modify ...")
// with the keys `account`, `owner` (the account the rule compared) and
// `serviceInstance`, and PermissionDenied "Permission denied". On the user
// form and the stored form alike.
Task<Result<void>> check_can_read(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller);
Task<Result<void>> check_can_read(Call& call, const store::v1::ServiceInstance& instance, std::string_view caller);
Task<Result<void>> check_can_write(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller);
Task<Result<void>> check_can_write(Call& call, const store::v1::ServiceInstance& instance, std::string_view caller);

// Creation for the caller with a subscription id the server obtained from
// Stripe (the after-checkout handling; a client's creation never carries
// one): CreateServiceInstance's steps, split around the store write so that
// the caller can act right before and right after it.
//   prepare_subscribed: every check (Unauthenticated, InvalidArgument,
//     PermissionDenied, a failed lookup) and the before-create hooks; gives
//     the record to write, nothing written;
//   write_prepared: the write (the stored instance, none when the store's
//     reply lacks it);
//   finish_created: the devices reconfigured and read back (that lookup's
//     failure is the status, the instance written), then CreateServiceInstance's
//     answer.
struct PreparedInstance {
  std::string caller;
  store::v1::ServiceInstance record;
};
Task<Result<PreparedInstance>> prepare_subscribed(Call& call, user::v1::ServiceInstance instance,
                                                  std::string subscription_id);
Task<Result<std::optional<store::v1::ServiceInstance>>> write_prepared(Call& call, const PreparedInstance& prepared);
Task<Result<user::v1::CreateServiceInstanceResponse>> finish_created(
    Call& call, const PreparedInstance& prepared, const std::optional<store::v1::ServiceInstance>& created);

// The stored instance with that id; the store's status unchanged, Internal
// "Store answered without a service instance" for a reply without one.
Task<Result<store::v1::ServiceInstance>> find_stored(Call& call, std::string id);

// Cancels a subscription at Stripe on the blocking pool and logs the outcome
// (an info line on success, an error line with `e` and `subscription` on
// failure); the outcome is the result. An empty id sends nothing and succeeds.
Task<Result<void>> cancel_subscription(const stripe::StripeClient& stripe, std::string subscription_id);

// The family description (server/v1/crud.hpp). The readers and the writer of
// an instance differ, and so do its denials: the RPCs judge it by
// check_can_read and check_can_write above, never by the kit's rules. The
// owner given here is the writer's, the creator.
struct ServiceInstanceFamily {
  using User = user::v1::ServiceInstance;
  using Stored = store::v1::ServiceInstance;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a service instance";
  static constexpr std::string_view noun = "service_instance";
  static constexpr std::string_view id_key = "serviceInstance";
  static constexpr std::string_view update_noun = "service instance";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::ServiceInstance>;
  static constexpr const auto& find = store_rpc::find_service_instance;
  static constexpr const auto& find_many = store_rpc::find_service_instances;
  static constexpr const auto& create = store_rpc::create_service_instance;
  static constexpr const auto& update = store_rpc::update_service_instance;
  static constexpr const auto& remove = store_rpc::delete_service_instance;
  static const auto& record(const auto& message) { return message.service_instance(); }
  static auto* mutable_record(auto& message) { return message.mutable_service_instance(); }
  static bool has_record(const auto& message) { return message.has_service_instance(); }
  static auto* mutable_records(auto& message) { return message.mutable_service_instances(); }
  static constexpr auto to_store = &store_serde::service_instance::to_store;
  static constexpr auto to_user = &store_serde::service_instance::to_user;
  static constexpr auto filter_to_store = &store_serde::service_instance::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::service_instance::assign_from_user_pb;
  static constexpr auto validate = &service_instances::validate_record;
  static constexpr auto normalize = &service_instances::normalize;
};

}  // namespace zorvan::user_server::v1::service_instances
