#include "devstack/rules.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.h>

#include "zorvan/store/v1/common.pb.h"

namespace zorvan::devstack {

namespace {

namespace pb = google::protobuf;

// Whether the text field `name`, when present in `filter`, equals the
// record's field of that name (true when either message lacks the field).
bool exact(const pb::Message& filter, const pb::Message& record, const char* name) {
  const pb::FieldDescriptor* ff = filter.GetDescriptor()->FindFieldByName(name);
  const pb::FieldDescriptor* rf = record.GetDescriptor()->FindFieldByName(name);
  if (!ff || !rf || !filter.GetReflection()->HasField(filter, ff)) return true;
  return filter.GetReflection()->GetString(filter, ff) == record.GetReflection()->GetString(record, rf);
}

// Whether the `owner` oneof of `record` holds a member of that name with that text.
bool owned_by(const pb::Message& record, const char* member, const std::string& id) {
  const pb::FieldDescriptor* f = record.GetDescriptor()->FindFieldByName(member);
  return f && record.GetReflection()->HasField(record, f) && record.GetReflection()->GetString(record, f) == id;
}

constexpr const char* kEitherOwner = "owner_account_id_or_one_of_owner_team_ids";

// A present `owner_account_id_or_one_of_owner_team_ids` filter field matches a
// record owned by that account (when the filter names one) or by one of those
// teams; an empty one matches nothing. True when the filter lacks it.
bool owner_account_or_teams(const pb::Message& filter, const pb::Message& record) {
  const pb::FieldDescriptor* f = filter.GetDescriptor()->FindFieldByName(kEitherOwner);
  if (!f || !filter.GetReflection()->HasField(filter, f)) return true;
  store::v1::OwnerAccountIdOrOneOfOwnerTeamIds either;
  either.CopyFrom(filter.GetReflection()->GetMessage(filter, f));
  if (!either.owner_account_id().empty() && owned_by(record, "owner_account_id", either.owner_account_id())) {
    return true;
  }
  return std::any_of(either.owner_team_ids().begin(), either.owner_team_ids().end(),
                     [&](const std::string& team) { return owned_by(record, "owner_team_id", team); });
}

// Accounts: by exact email and username.
void account_rules(Store& store) {
  store.set_filter_rule("FindAccounts", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return exact(filter, record, "email") && exact(filter, record, "username");
  });
}

// API keys: by exact private key, the other fields as by default.
void api_key_rules(Store& store) {
  store.set_filter_rule("FindApiKeys", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return exact(filter, record, "private_key") && default_filter_match(filter, record, {"private_key"});
  });
}

// Roles: the filter has no fields, so a present filter keeps every role.
void role_rules(Store& store) {
  store.set_filter_rule("FindRoles",
                        [](const pb::Message&, const pb::Message&, const Store&) { return true; });
}

// Facilities: the owner account or one of the owner teams; the other fields
// (owner fields of the `owner` oneof included) as by default.
void facility_rules(Store& store) {
  store.set_filter_rule("FindFacilities", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return owner_account_or_teams(filter, record) && default_filter_match(filter, record, {kEitherOwner});
  });
}

}  // namespace

void register_family_rules(Store& store) {
  account_rules(store);
  api_key_rules(store);
  role_rules(store);
  facility_rules(store);
}

}  // namespace zorvan::devstack
