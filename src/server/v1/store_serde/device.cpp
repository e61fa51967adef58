/*
 * Converts device records between the user and store forms, whose shared fields have the same
 * names, so carry_shared serves both to_user and to_store and the per-sub-record helpers serve
 * both directions too. Full conversions start from a fresh record, so fields that only one form
 * has end up default. The update merge and the import copy instead write carry_editable onto an
 * existing stored record, the import adding the owner. same checks the fields those two write,
 * plus the indicator and the owner, before an import overwrites anything.
 */
#include "server/v1/store_serde/device.hpp"

namespace zorvan::user_server::v1::store_serde::device {

namespace {

// A repeated sub-record, element by element through `carry`.
template <class From, class To, class Carry>
void carry_each(const From& from, To& to, Carry carry) {
  // Clearing first, then adding one fresh element per source element, replaces the list whole and
  // in order; an empty source empties the target, and each element starts from default before
  // carry fills it.
  to.Clear();
  for (const auto& element : from) carry(element, *to.Add());
}

template <class From, class To>
void carry_ipv4(const From& from, To& to) {
  // Serves both ipv4_addresses and ipv4_static_addresses; every field keeps its presence.
  ZV_COPY_OPTIONAL(from, to, address);
  ZV_COPY_OPTIONAL(from, to, address_origin);
  ZV_COPY_OPTIONAL(from, to, gateway);
  ZV_COPY_OPTIONAL(from, to, subnet_mask);
}

template <class From, class To>
void carry_ipv6(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, address);
  ZV_COPY_OPTIONAL(from, to, address_origin);
  ZV_COPY_OPTIONAL(from, to, address_state);
  ZV_COPY_OPTIONAL(from, to, prefix_length);
}

template <class From, class To>
void carry_ipv6_policy(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, label);
  ZV_COPY_OPTIONAL(from, to, precedence);
  ZV_COPY_OPTIONAL(from, to, prefix);
}

template <class From, class To>
void carry_ipv6_static(const From& from, To& to) {
  // Address and prefix length are copied as read, without presence tests.
  to.set_address(from.address());
  to.set_prefix_length(from.prefix_length());
}

template <class From, class To>
void carry_ipv6_gateway(const From& from, To& to) {
  // Only the address skips the presence test; prefix_length keeps its presence.
  to.set_address(from.address());
  ZV_COPY_OPTIONAL(from, to, prefix_length);
}

template <class From, class To>
void carry_interface(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, auto_neg);
  // Each sub-record (DHCPv4, DHCPv6, stateless auto-config, VLAN) is made present on the target
  // when present on the source, with its listed fields copied with presence, and is cleared
  // otherwise; a present but empty source sub-record stays present.
  if (from.has_dhcp_v4()) {
    const auto& d = from.dhcp_v4();
    auto& t = *to.mutable_dhcp_v4();
    ZV_COPY_OPTIONAL(d, t, dhcp_enabled);
    ZV_COPY_OPTIONAL(d, t, fallback_address);
    ZV_COPY_OPTIONAL(d, t, use_dns_servers);
    ZV_COPY_OPTIONAL(d, t, use_domain_name);
    ZV_COPY_OPTIONAL(d, t, use_gateway);
    ZV_COPY_OPTIONAL(d, t, use_ntp_servers);
    ZV_COPY_OPTIONAL(d, t, use_static_routes);
  } else {
    to.clear_dhcp_v4();
  }
  if (from.has_dhcp_v6()) {
    const auto& d = from.dhcp_v6();
    auto& t = *to.mutable_dhcp_v6();
    ZV_COPY_OPTIONAL(d, t, operating_mode);
    ZV_COPY_OPTIONAL(d, t, use_dns_servers);
    ZV_COPY_OPTIONAL(d, t, use_domain_name);
    ZV_COPY_OPTIONAL(d, t, use_ntp_servers);
    ZV_COPY_OPTIONAL(d, t, use_rapid_commit);
  } else {
    to.clear_dhcp_v6();
  }
  // The interface type enum differs between forms, so its number is cast across whether or not the
  // target declares it.
  ZV_COPY_OPTIONAL_ENUM(from, to, ethernet_interface_type);
  ZV_COPY_OPTIONAL(from, to, fqdn);
  ZV_COPY_OPTIONAL(from, to, full_duplex);
  ZV_COPY_OPTIONAL(from, to, host_name);
  // Element lists go through carry_each, so each target list ends with exactly the source's
  // elements in the source's order.
  carry_each(from.ipv4_addresses(), *to.mutable_ipv4_addresses(), [](auto& f, auto& t) { carry_ipv4(f, t); });
  carry_each(from.ipv4_static_addresses(), *to.mutable_ipv4_static_addresses(),
             [](auto& f, auto& t) { carry_ipv4(f, t); });
  carry_each(from.ipv6_addresses(), *to.mutable_ipv6_addresses(), [](auto& f, auto& t) { carry_ipv6(f, t); });
  carry_each(from.ipv6_address_policy_table(), *to.mutable_ipv6_address_policy_table(),
             [](auto& f, auto& t) { carry_ipv6_policy(f, t); });
  ZV_COPY_OPTIONAL(from, to, ipv6_default_gateway);
  carry_each(from.ipv6_static_addresses(), *to.mutable_ipv6_static_addresses(),
             [](auto& f, auto& t) { carry_ipv6_static(f, t); });
  carry_each(from.ipv6_static_default_gateways(), *to.mutable_ipv6_static_default_gateways(),
             [](auto& f, auto& t) { carry_ipv6_gateway(f, t); });
  ZV_COPY_OPTIONAL(from, to, link_status);
  ZV_COPY_OPTIONAL(from, to, mac_address);
  ZV_COPY_OPTIONAL(from, to, max_ipv6_static_addresses);
  ZV_COPY_OPTIONAL(from, to, mtu_size);
  // Name server lists are plain repeated values, replaced whole by Assign with duplicates kept.
  common::copy_list(from.name_servers(), *to.mutable_name_servers());
  ZV_COPY_OPTIONAL(from, to, permanent_mac_address);
  ZV_COPY_OPTIONAL(from, to, speed_mbps);
  if (from.has_stateless_address_auto_config()) {
    const auto& s = from.stateless_address_auto_config();
    auto& t = *to.mutable_stateless_address_auto_config();
    ZV_COPY_OPTIONAL(s, t, ipv4_auto_config_enabled);
    ZV_COPY_OPTIONAL(s, t, ipv6_auto_config_enabled);
  } else {
    to.clear_stateless_address_auto_config();
  }
  common::copy_list(from.static_name_servers(), *to.mutable_static_name_servers());
  ZV_COPY_OPTIONAL(from, to, team_mode);
  ZV_COPY_OPTIONAL(from, to, uefi_device_path);
  if (from.has_vlan()) {
    const auto& v = from.vlan();
    auto& t = *to.mutable_vlan();
    ZV_COPY_OPTIONAL(v, t, tagged);
    ZV_COPY_OPTIONAL(v, t, vlan_enable);
    ZV_COPY_OPTIONAL(v, t, vlan_id);
    ZV_COPY_OPTIONAL(v, t, vlan_priority);
  } else {
    to.clear_vlan();
  }
}


// The fields both forms have, reservation fields excepted.
template <class From, class To>
void carry_shared(const From& device, To& out) {
  // copy_audit sets the id and audit fields. Because out is fresh in both callers, fields not
  // written here (the reservation fields and those only one form has) stay default.
  common::copy_audit(device, out);
  ZV_COPY_OPTIONAL(device, out, agent_id);
  ZV_COPY_OPTIONAL(device, out, asset_tag);
  ZV_COPY_OPTIONAL(device, out, chassis_id);
  common::copy_list(device.compatible_plan_ids(), *out.mutable_compatible_plan_ids());
  ZV_COPY_OPTIONAL(device, out, deb_host_arch);
  ZV_COPY_OPTIONAL(device, out, description);
  ZV_COPY_OPTIONAL(device, out, hat_id);
  ZV_COPY_OPTIONAL(device, out, last_hostname);
  ZV_COPY_OPTIONAL(device, out, last_ip_addr);
  // Each Ethernet interface is rebuilt through carry_interface, so nested sub-records and address
  // lists are copied field by field.
  carry_each(device.redfish_ethernet_interfaces(), *out.mutable_redfish_ethernet_interfaces(),
             [](auto& f, auto& t) { carry_interface(f, t); });
  *out.mutable_mac_addr_by_interface() = device.mac_addr_by_interface();
  common::copy_list(device.mac_addrs(), *out.mutable_mac_addrs());
  ZV_COPY_OPTIONAL(device, out, manufacturer);
  ZV_COPY_OPTIONAL(device, out, model);
  out.set_name(device.name());
  // copy_owner sets the team id when present, otherwise the account id, otherwise leaves the owner
  // unset.
  common::copy_owner(device, out);
  ZV_COPY_OPTIONAL(device, out, serial_number);
  ZV_COPY_OPTIONAL(device, out, tainted);
  ZV_COPY_OPTIONAL(device, out, uuid);
  common::copy_list(device.ancestor_chassis_ids(), *out.mutable_ancestor_chassis_ids());
  common::copy_list(device.ancestor_facility_ids(), *out.mutable_ancestor_facility_ids());
  // indicator_led is an enum of a different type in each form, so only its number crosses.
  ZV_COPY_OPTIONAL_ENUM(device, out, indicator_led);
  ZV_COPY_OPTIONAL(device, out, device_type_id);
  *out.mutable_ipv4_addr_by_interface() = device.ipv4_addr_by_interface();
  *out.mutable_ipv6_addr_by_interface() = device.ipv6_addr_by_interface();
  ZV_COPY_OPTIONAL(device, out, oem_json);
  common::copy_list(device.tag_ids(), *out.mutable_tag_ids());
  common::copy_list(device.service_instance_ids(), *out.mutable_service_instance_ids());
  common::copy_list(device.endpoint_ids(), *out.mutable_endpoint_ids());
}

// The editable fields (the update merge; the import copy adds the owner).
template <class From>
void carry_editable(const From& from, store::v1::Device& to) {
  // The target is always a store record; From may be either form, since field names agree. Lists
  // and maps are replaced whole, so an empty one in the update empties the stored value, and an
  // absent optional field clears it.
  ZV_COPY_OPTIONAL(from, to, agent_id);
  common::copy_list(from.ancestor_chassis_ids(), *to.mutable_ancestor_chassis_ids());
  common::copy_list(from.ancestor_facility_ids(), *to.mutable_ancestor_facility_ids());
  ZV_COPY_OPTIONAL(from, to, asset_tag);
  ZV_COPY_OPTIONAL(from, to, chassis_id);
  common::copy_list(from.compatible_plan_ids(), *to.mutable_compatible_plan_ids());
  ZV_COPY_OPTIONAL(from, to, deb_host_arch);
  ZV_COPY_OPTIONAL(from, to, description);
  ZV_COPY_OPTIONAL(from, to, device_type_id);
  ZV_COPY_OPTIONAL(from, to, hat_id);
  *to.mutable_ipv4_addr_by_interface() = from.ipv4_addr_by_interface();
  *to.mutable_ipv6_addr_by_interface() = from.ipv6_addr_by_interface();
  ZV_COPY_OPTIONAL(from, to, last_hostname);
  ZV_COPY_OPTIONAL(from, to, last_ip_addr);
  *to.mutable_mac_addr_by_interface() = from.mac_addr_by_interface();
  common::copy_list(from.mac_addrs(), *to.mutable_mac_addrs());
  ZV_COPY_OPTIONAL(from, to, manufacturer);
  ZV_COPY_OPTIONAL(from, to, model);
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, oem_json);
  ZV_COPY_OPTIONAL(from, to, serial_number);
  common::copy_list(from.service_instance_ids(), *to.mutable_service_instance_ids());
  common::copy_list(from.tag_ids(), *to.mutable_tag_ids());
  ZV_COPY_OPTIONAL(from, to, tainted);
  ZV_COPY_OPTIONAL(from, to, uuid);
}

// Maps agree when they have as many entries and every key of `a` is in `b`
// with the same value.
template <class A, class B>
bool same_map(const A& a, const B& b) {
  // Keys are unique within a map, so equal sizes plus every key of a found in b with an equal
  // value means both hold the same entries; {eth0: x} against {eth1: x} fails on the lookup.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto found = b.find(key);
    if (found == b.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace

user::v1::Device to_user(const store::v1::Device& device) {
  user::v1::Device out;
  carry_shared(device, out);
  return out;
}

store::v1::Device to_store(const user::v1::Device& device) {
  store::v1::Device out;
  // The fresh store record leaves netboot_profile_id and config_id unset.
  carry_shared(device, out);
  return out;
}

store::v1::DeviceFilter filter_to_store(const user::v1::DeviceFilter& filter) {
  // Each optional field keeps its presence, and the three lists keep their order and duplicates.
  store::v1::DeviceFilter out;
  ZV_COPY_OPTIONAL(filter, out, asset_tag);
  ZV_COPY_OPTIONAL(filter, out, chassis_id);
  ZV_COPY_OPTIONAL(filter, out, create_by_or_owner_account_id);
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, id);
  ZV_COPY_OPTIONAL(filter, out, mac_addr);
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  ZV_COPY_OPTIONAL(filter, out, serial_number);
  ZV_COPY_OPTIONAL(filter, out, device_type_id);
  common::copy_list(filter.ids(), *out.mutable_ids());
  common::copy_list(filter.tag_ids(), *out.mutable_tag_ids());
  common::copy_list(filter.mac_addrs(), *out.mutable_mac_addrs());
  return out;
}

// The owner is left as stored; only assign copies it.
void assign_from_user_pb(store::v1::Device& stored, const user::v1::Device& device) { carry_editable(device, stored); }

void assign(store::v1::Device& stored, const store::v1::Device& imported) {
  // Editable fields first, then the owner, which copy_owner clears when the imported record has
  // none.
  carry_editable(imported, stored);
  common::copy_owner(imported, stored);
}

bool same(const user::v1::Device& a, const store::v1::Device& b) {
  using common::same_list;
  // The && chain stops at the first difference. Lists compare in order, so [a, b] and [b, a]
  // differ. The indicator compares presence, then its number, since its enum type differs between
  // forms. owner_same runs last.
  return ZV_SAME_OPTIONAL(a, b, agent_id) && same_list(a.ancestor_chassis_ids(), b.ancestor_chassis_ids()) &&
         same_list(a.ancestor_facility_ids(), b.ancestor_facility_ids()) && ZV_SAME_OPTIONAL(a, b, asset_tag) &&
         ZV_SAME_OPTIONAL(a, b, chassis_id) && same_list(a.compatible_plan_ids(), b.compatible_plan_ids()) &&
         ZV_SAME_OPTIONAL(a, b, deb_host_arch) && ZV_SAME_OPTIONAL(a, b, description) &&
         ZV_SAME_OPTIONAL(a, b, device_type_id) && ZV_SAME_OPTIONAL(a, b, hat_id) &&
         a.has_indicator_led() == b.has_indicator_led() &&
         (!a.has_indicator_led() || static_cast<int>(a.indicator_led()) == static_cast<int>(b.indicator_led())) &&
         same_map(a.ipv4_addr_by_interface(), b.ipv4_addr_by_interface()) &&
         same_map(a.ipv6_addr_by_interface(), b.ipv6_addr_by_interface()) && ZV_SAME_OPTIONAL(a, b, last_hostname) &&
         ZV_SAME_OPTIONAL(a, b, last_ip_addr) && same_map(a.mac_addr_by_interface(), b.mac_addr_by_interface()) &&
         same_list(a.mac_addrs(), b.mac_addrs()) && ZV_SAME_OPTIONAL(a, b, manufacturer) &&
         ZV_SAME_OPTIONAL(a, b, model) && a.name() == b.name() && ZV_SAME_OPTIONAL(a, b, oem_json) &&
         ZV_SAME_OPTIONAL(a, b, serial_number) && same_list(a.service_instance_ids(), b.service_instance_ids()) &&
         same_list(a.tag_ids(), b.tag_ids()) && ZV_SAME_OPTIONAL(a, b, tainted) && ZV_SAME_OPTIONAL(a, b, uuid) &&
         owner_same(a, b);
}

}  // namespace zorvan::user_server::v1::store_serde::device
