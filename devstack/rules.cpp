#include "devstack/rules.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.h>

#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/chassis_relations.pb.h"
#include "zorvan/store/v1/chassis_type.pb.h"
#include "zorvan/store/v1/common.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/store/v1/tag.pb.h"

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

// Appends the stored record of each id (in order, missing ones left out) to `out`.
template <class M, class Ids, class Out>
void add_found(const Store& store, const Ids& ids, Out& out) {
  for (const std::string& id : ids) {
    if (auto found = store.get<M>(id)) *out.Add() = std::move(*found);
  }
}

// Chassis: equality on the optional texts and `type`, owner team and owner
// account each matching only that member of the `owner` oneof, `ids` by
// membership, `tag_ids` by overlap (all by default), and the owner account or
// one of the owner teams; a present filter without conditions keeps every
// chassis. FindChassis with include_related answers the records the chassis
// names: its type and that type's image file, its devices, its children then
// its parent, its facility and its tags.
void chassis_rules(Store& store) {
  store.set_filter_rule("FindChasses", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return owner_account_or_teams(filter, record) && default_filter_match(filter, record, {kEitherOwner});
  });
  store.set_relations_rule("FindChassis", [](const pb::Message& request, const pb::Message& record,
                                             pb::Message& reply, const Store& store) {
    store::v1::FindChassisRequest asked;
    asked.CopyFrom(request);
    if (!asked.include_related()) return;
    store::v1::Chassis chassis;
    chassis.CopyFrom(record);
    store::v1::ChassisRelations relations;
    if (chassis.has_chassis_type_id()) {
      if (auto type = store.get<store::v1::ChassisType>(chassis.chassis_type_id())) {
        if (type->has_image_file_info_id()) {
          add_found<store::v1::FileInfo>(store, std::vector<std::string>{type->image_file_info_id()},
                                         *relations.mutable_file_infos());
        }
        *relations.add_chassis_types() = std::move(*type);
      }
    }
    add_found<store::v1::Device>(store, chassis.device_ids(), *relations.mutable_devices());
    add_found<store::v1::Chassis>(store, chassis.child_chassis_ids(), *relations.mutable_chasses());
    if (chassis.has_parent_chassis_id()) {
      add_found<store::v1::Chassis>(store, std::vector<std::string>{chassis.parent_chassis_id()},
                                    *relations.mutable_chasses());
    }
    if (chassis.has_facility_id()) {
      add_found<store::v1::Facility>(store, std::vector<std::string>{chassis.facility_id()},
                                     *relations.mutable_facilities());
    }
    add_found<store::v1::Tag>(store, chassis.tag_ids(), *relations.mutable_tags());
    const pb::FieldDescriptor* field = reply.GetDescriptor()->FindFieldByName("relations");
    reply.GetReflection()->MutableMessage(&reply, field)->CopyFrom(relations);
  });
}

// Chassis types: equality on `type`, `ids` by membership; a present filter
// without conditions keeps every chassis type.
void chassis_type_rules(Store& store) {
  store.set_filter_rule("FindChassisTypes", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return default_filter_match(filter, record);
  });
}

// Templates: equality on each present filter field (`created_by_account_id`,
// `name`, `service_id`; a present empty one matches an empty value); "me" is
// a text like any other.
void template_rules(Store& store) {
  store.set_filter_rule("FindTemplates", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return default_filter_match(filter, record);
  });
}

// File groups: the server sends an empty filter, which keeps every group;
// a `name` would be matched exactly.
void file_group_rules(Store& store) {
  store.set_filter_rule("FindFileGroups", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return exact(filter, record, "name");
  });
}

}  // namespace

void register_family_rules(Store& store) {
  account_rules(store);
  api_key_rules(store);
  role_rules(store);
  facility_rules(store);
  chassis_rules(store);
  chassis_type_rules(store);
  template_rules(store);
  file_group_rules(store);
}

}  // namespace zorvan::devstack
