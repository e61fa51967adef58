#include "devstack/rules.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/chassis_relations.pb.h"
#include "zorvan/store/v1/chassis_type.pb.h"
#include "zorvan/store/v1/common.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/device_relations.pb.h"
#include "zorvan/store/v1/device_type.pb.h"
#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/store/v1/hat.pb.h"
#include "zorvan/store/v1/hat_type.pb.h"
#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/store/v1/service.pb.h"
#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/store/v1/team.pb.h"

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

// Applications and SSH keys: by exact creator; a present filter without one
// keeps every record.
void creator_rules(Store& store) {
  for (const char* rpc : {"FindApplications", "FindSshKeys"}) {
    store.set_filter_rule(rpc, [](const pb::Message& filter, const pb::Message& record, const Store&) {
      return exact(filter, record, "created_by_account_id");
    });
  }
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

// Device types: `ids` by membership; a present filter without ids keeps every
// device type.
void device_type_rules(Store& store) {
  store.set_filter_rule("FindDeviceTypes", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return default_filter_match(filter, record);
  });
}

// HATs: a present `device_id` keeps the HATs of that device; a present filter
// without it keeps every HAT.
void hat_rules(Store& store) {
  store.set_filter_rule("FindHats", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return exact(filter, record, "device_id");
  });
}

// HAT types: the filter has no fields, so a present filter keeps every HAT type.
void hat_type_rules(Store& store) {
  store.set_filter_rule("FindHatTypes",
                        [](const pb::Message&, const pb::Message&, const Store&) { return true; });
}

// Services: a present `tag` keeps the services that carry it; services whose
// `visible` is false are kept only with `include_non_visible`. Without a
// filter every service is listed.
void service_rules(Store& store) {
  store.set_filter_rule("FindServices", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    store::v1::ServiceFilter asked;
    asked.CopyFrom(filter);
    store::v1::Service service;
    service.CopyFrom(record);
    if (!service.visible() && !asked.include_non_visible()) return false;
    if (asked.has_tag() && std::find(service.tags().begin(), service.tags().end(), asked.tag()) == service.tags().end())
      return false;
    return true;
  });
}

// Plans: a present `service_id` keeps that service's plans, a present
// `visible` the plans whose flag has that value.
void plan_rules(Store& store) {
  store.set_filter_rule("FindPlans", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    store::v1::PlanFilter asked;
    asked.CopyFrom(filter);
    store::v1::Plan plan;
    plan.CopyFrom(record);
    if (asked.has_service_id() && plan.service_id() != asked.service_id()) return false;
    if (asked.has_visible() && plan.visible() != asked.visible()) return false;
    return true;
  });
}

// Lambdas: equality on name, trigger type id (the empty id matches lambdas
// without a trigger type) and service id, owner team and owner account each
// matching only that member of the `owner` oneof, and the owner account or
// one of the owner teams; a present filter without conditions keeps every
// lambda. Trigger types likewise on name and owner.
void lambda_rules(Store& store) {
  auto rule = [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return owner_account_or_teams(filter, record) && default_filter_match(filter, record, {kEitherOwner});
  };
  store.set_filter_rule("FindLambdas", rule);
  store.set_filter_rule("FindLambdaTriggerTypes", rule);
}

// Tags: `ids` by membership (by default); a present filter without ids
// keeps every tag.
void tag_rules(Store& store) {
  store.set_filter_rule("FindTags", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    return default_filter_match(filter, record);
  });
}

// LocateDevice: the device (NotFound without it), its chassis, the facility
// of the nearest chassis up its chain that names one, and the team that owns
// the device; each present when the store holds it.
void locate_device_rules(Store& store) {
  store.set_answer_rule("LocateDevice", [](const pb::Message& request, pb::Message& reply, const Store& store) {
    store::v1::LocateDeviceRequest asked;
    asked.CopyFrom(request);
    auto device = store.get<store::v1::Device>(asked.device_id());
    if (!device) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Device not found");
    store::v1::LocateDeviceResponse located;
    if (device->has_owner_team_id()) {
      if (auto team = store.get<store::v1::Team>(device->owner_team_id())) *located.mutable_team() = std::move(*team);
    }
    if (device->has_chassis_id()) {
      std::optional<store::v1::Chassis> chassis = store.get<store::v1::Chassis>(device->chassis_id());
      if (chassis) *located.mutable_chassis() = *chassis;
      std::vector<std::string> seen;
      while (chassis && std::find(seen.begin(), seen.end(), chassis->id()) == seen.end()) {
        seen.push_back(chassis->id());
        if (chassis->has_facility_id()) {
          if (auto facility = store.get<store::v1::Facility>(chassis->facility_id())) {
            *located.mutable_facility() = std::move(*facility);
          }
          break;
        }
        if (!chassis->has_parent_chassis_id()) break;
        chassis = store.get<store::v1::Chassis>(chassis->parent_chassis_id());
      }
    }
    *located.mutable_device() = std::move(*device);
    reply.CopyFrom(located);
    return grpc::Status::OK;
  });
}

// Devices: `create_by_or_owner_account_id` matches the creator or the owner
// account, `mac_addr` a device listing that address in `mac_addrs`, the
// `mac_addrs` list a device listing any of them; owner team and owner account
// each match only that member of the `owner` oneof, `ids` by membership,
// `tag_ids` by overlap, the other texts by equality (all by default), and the
// owner account or one of the owner teams. FindDevice with include_related
// answers what the device names: its chassis with that chassis's type and
// facility, its device type, compatible plans and tags, its HAT with the HAT's
// type, and the image files of the two types.
void device_rules(Store& store) {
  store.set_filter_rule("FindDevices", [](const pb::Message& filter, const pb::Message& record, const Store&) {
    store::v1::DeviceFilter f;
    f.CopyFrom(filter);
    store::v1::Device device;
    device.CopyFrom(record);
    if (f.has_create_by_or_owner_account_id()) {
      const std::string& who = f.create_by_or_owner_account_id();
      const bool owner = device.has_owner_account_id() && device.owner_account_id() == who;
      if (!owner && device.created_by_account_id() != who) return false;
    }
    if (f.has_mac_addr() && std::find(device.mac_addrs().begin(), device.mac_addrs().end(), f.mac_addr()) ==
                                device.mac_addrs().end()) {
      return false;
    }
    return owner_account_or_teams(filter, record) && default_filter_match(filter, record, {kEitherOwner});
  });
  store.set_relations_rule("FindDevice", [](const pb::Message& request, const pb::Message& record,
                                            pb::Message& reply, const Store& store) {
    store::v1::FindDeviceRequest asked;
    asked.CopyFrom(request);
    if (!asked.include_related()) return;
    store::v1::Device device;
    device.CopyFrom(record);
    store::v1::DeviceRelations relations;
    std::vector<std::string> images;
    if (device.has_chassis_id()) {
      if (auto chassis = store.get<store::v1::Chassis>(device.chassis_id())) {
        if (chassis->has_chassis_type_id()) {
          if (auto type = store.get<store::v1::ChassisType>(chassis->chassis_type_id())) {
            if (type->has_image_file_info_id()) images.push_back(type->image_file_info_id());
            *relations.add_chassis_types() = std::move(*type);
          }
        }
        if (chassis->has_facility_id()) {
          add_found<store::v1::Facility>(store, std::vector<std::string>{chassis->facility_id()},
                                         *relations.mutable_facilities());
        }
        *relations.add_chasses() = std::move(*chassis);
      }
    }
    if (device.has_device_type_id()) {
      if (auto type = store.get<store::v1::DeviceType>(device.device_type_id())) {
        if (type->has_image_file_info_id()) images.push_back(type->image_file_info_id());
        *relations.add_device_types() = std::move(*type);
      }
    }
    add_found<store::v1::Plan>(store, device.compatible_plan_ids(), *relations.mutable_plans());
    add_found<store::v1::Tag>(store, device.tag_ids(), *relations.mutable_tags());
    if (device.has_hat_id()) {
      if (auto hat = store.get<store::v1::Hat>(device.hat_id())) {
        if (hat->has_hat_type_id()) {
          if (auto type = store.get<store::v1::HatType>(hat->hat_type_id())) {
            if (type->has_image_file_info_id()) images.push_back(type->image_file_info_id());
            *relations.add_hat_types() = std::move(*type);
          }
        }
        *relations.add_hats() = std::move(*hat);
      }
    }
    add_found<store::v1::FileInfo>(store, images, *relations.mutable_file_infos());
    const pb::FieldDescriptor* field = reply.GetDescriptor()->FindFieldByName("relations");
    reply.GetReflection()->MutableMessage(&reply, field)->CopyFrom(relations);
  });
}

// Service instances: `service_id` by equality, `device_id` by membership in
// `device_ids`, `owner_account_id` only the member of the `owner` oneof (the
// quota's query), the other fields as by default.
void service_instance_rules(Store& store) {
  store.set_filter_rule("FindServiceInstances",
                        [](const pb::Message& filter, const pb::Message& record, const Store&) {
                          store::v1::ServiceInstanceFilter f;
                          f.CopyFrom(filter);
                          store::v1::ServiceInstance instance;
                          instance.CopyFrom(record);
                          if (f.has_device_id() && std::find(instance.device_ids().begin(), instance.device_ids().end(),
                                                             f.device_id()) == instance.device_ids().end())
                            return false;
                          return exact(filter, record, "service_id") &&
                                 default_filter_match(filter, record, {"service_id", "device_id"});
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
  creator_rules(store);
  role_rules(store);
  facility_rules(store);
  chassis_rules(store);
  chassis_type_rules(store);
  device_type_rules(store);
  hat_rules(store);
  hat_type_rules(store);
  service_rules(store);
  plan_rules(store);
  lambda_rules(store);
  tag_rules(store);
  locate_device_rules(store);
  device_rules(store);
  service_instance_rules(store);
  template_rules(store);
  file_group_rules(store);
}

}  // namespace zorvan::devstack
