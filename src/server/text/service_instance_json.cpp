/*
 * Converts ServiceInstance messages to and from JSON objects with camelCase keys. write appends
 * members straight into one string with the put_ helpers. It always writes the plain, list and map
 * members, writes optional strings and timestamps only when present, and formats timestamps
 * through write_time. read builds a table of key names and reader lambdas that write into a local
 * message through a captured pointer. It hands the table to json::Reader::object and then checks
 * reader.end().
 */
#include "server/text/service_instance_json.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/json_reader.hpp"

namespace zorvan::user_server::service_instance_json {

namespace {

constexpr std::string_view kInvalidDateTime = "invalid or out-of-range datetime";
// Years outside this range are refused as invalid datetimes.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void put_key(std::string& out, std::string_view key) {
  // put_key counts on `out` being the top-level object that starts with "{": any size above 1
  // means a member is already written and needs a comma. put_list and put_map place their own
  // commas.
  if (out.size() > 1) out += ',';
  put_string(out, key);
  out += ':';
}

template <class List>
void put_list(std::string& out, const List& list) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    put_string(out, item);
  }
  out += ']';
}

template <class Map>
void put_map(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    put_string(out, key);
    out += ':';
    put_string(out, value);
  }
  out += '}';
}

// The civil date of a day count from 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the day count to an epoch of 0000-03-01, so a leap day falls at the end of its computed
  // year. era counts 400-year blocks of 146097 days, floored for negative counts. Tracing day 0: z
  // = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, giving 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Pads with zeros up to `width` but never cuts: year 12345 at width 4 stays "12345".
void put_number(std::string& out, std::uint64_t v, std::size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::expected<std::string, std::string> write_time(const google::protobuf::Timestamp& time) {
  // Negative nanos are refused with this message before the conversion to unsigned.
  if (time.nanos() < 0) return std::unexpected(std::string("out of range integral type conversion attempted"));
  std::int64_t seconds = time.seconds();
  std::uint32_t nanos = static_cast<std::uint32_t>(time.nanos());
  // Nanos from 1000000000 up to 1999999999 are let through as a leap second, which is checked
  // further down.
  if (nanos >= 2000000000u) return std::unexpected(std::string(kInvalidDateTime));
  // Floor division, without overflow for any seconds value.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Outside the representable years (checked on the day count first, so the
  // civil conversion never overflows).
  constexpr std::int64_t kDayLimit = 366 * 300000;
  if (days > kDayLimit || days < -kDayLimit) return std::unexpected(std::string(kInvalidDateTime));
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return std::unexpected(std::string(kInvalidDateTime));
  const unsigned hour = static_cast<unsigned>(rest / 3600);
  const unsigned minute = static_cast<unsigned>(rest % 3600 / 60);
  unsigned second = static_cast<unsigned>(rest % 60);
  // For example, 23:59:59 with nanos 1500000000 becomes second 60 with nanos 500000000, written
  // "23:59:60.5" plus trailing zeros to three digits.
  if (nanos >= 1000000000u) {
    // A leap second: only the last second of a minute has one.
    if (second != 59) return std::unexpected(std::string(kInvalidDateTime));
    second = 60;
    nanos -= 1000000000u;
  }
  std::string out;
  // Years 0 to 9999 are written with four digits and no sign; any other year is signed with at
  // least four digits: -1 becomes "-0001" and 10000 becomes "+10000".
  if (year >= 0 && year <= 9999) {
    put_number(out, static_cast<std::uint64_t>(year), 4);
  } else {
    out += year < 0 ? '-' : '+';
    put_number(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  }
  out += '-';
  put_number(out, month, 2);
  out += '-';
  put_number(out, day, 2);
  out += 'T';
  put_number(out, hour, 2);
  out += ':';
  put_number(out, minute, 2);
  out += ':';
  put_number(out, second, 2);
  if (nanos != 0) {
    out += '.';
    // Uses the shortest exact group of 3, 6 or 9 digits: 500000000 becomes ".500", 123456000
    // becomes ".123456" and 1500 becomes ".000001500".
    if (nanos % 1000000 == 0) put_number(out, nanos / 1000000, 3);
    else if (nanos % 1000 == 0) put_number(out, nanos / 1000, 6);
    else put_number(out, nanos, 9);
  }
  out += "+00:00";
  return out;
}

std::expected<std::string, std::string> write(const user::v1::ServiceInstance& instance) {
  std::string out = "{";
  // Answers the error text when a timestamp cannot be written, which makes write fail as a whole.
  auto time = [&](std::string_view key, const google::protobuf::Timestamp& t) -> std::optional<std::string> {
    auto text = write_time(t);
    if (!text) return std::move(text.error());
    put_key(out, key);
    put_string(out, *text);
    return std::nullopt;
  };
  // An absent optional string leaves its key out altogether rather than writing null.
  auto optional_string = [&](std::string_view key, bool present, const std::string& value) {
    if (!present) return;
    put_key(out, key);
    put_string(out, value);
  };
  // These members are written in a fixed order on every call; lists and maps are written even when
  // empty.
  put_key(out, "id");
  put_string(out, instance.id());
  put_key(out, "serviceId");
  put_string(out, instance.service_id());
  put_key(out, "planId");
  put_string(out, instance.plan_id());
  put_key(out, "deviceIds");
  put_list(out, instance.device_ids());
  put_key(out, "sshKeyIds");
  put_list(out, instance.ssh_key_ids());
  optional_string("imageId", instance.has_image_id(), instance.image_id());
  put_key(out, "metadata");
  put_map(out, instance.metadata());
  put_key(out, "privateMetadata");
  put_map(out, instance.private_metadata());
  if (instance.has_created_at()) {
    if (auto failed = time("createdAt", instance.created_at())) return std::unexpected(std::move(*failed));
  }
  put_key(out, "createdByAccountId");
  put_string(out, instance.created_by_account_id());
  if (instance.has_deleted_at()) {
    if (auto failed = time("deletedAt", instance.deleted_at())) return std::unexpected(std::move(*failed));
  }
  optional_string("deletedByAccountId", instance.has_deleted_by_account_id(), instance.deleted_by_account_id());
  if (instance.has_updated_at()) {
    if (auto failed = time("updatedAt", instance.updated_at())) return std::unexpected(std::move(*failed));
  }
  optional_string("updatedByAccountId", instance.has_updated_by_account_id(), instance.updated_by_account_id());
  optional_string("stripeSubscriptionId", instance.has_stripe_subscription_id(), instance.stripe_subscription_id());
  put_key(out, "endpointIds");
  put_list(out, instance.endpoint_ids());
  optional_string("dashboardUrl", instance.has_dashboard_url(), instance.dashboard_url());
  optional_string("ownerAccountId", instance.has_owner_account_id(), instance.owner_account_id());
  out += '}';
  return out;
}

namespace {

using json::Read;
using json::Reader;

// Readers of one member's value into the record; each answers whether the
// value counts as given (null for a field with presence does not).
template <class Set>
auto plain_string(Set set) {
  // A successful string read always counts as given.
  return [set](Reader& r) -> Read<bool> {
    auto v = r.string();
    if (!v) return std::unexpected(std::move(v.error()));
    set(std::move(*v));
    return true;
  };
}

template <class Set>
auto nullable_string(Set set) {
  return [set](Reader& r) -> Read<bool> {
    auto v = r.optional_string();
    if (!v) return std::unexpected(std::move(v.error()));
    // Null answers false and leaves the field unset, so its has_ accessor stays false.
    if (!*v) return false;
    set(std::move(**v));
    return true;
  };
}

template <class Mutable>
auto string_list(Mutable target) {
  return [target](Reader& r) -> Read<bool> {
    auto v = r.string_list();
    if (!v) return std::unexpected(std::move(v.error()));
    auto* list = target();
    // Clearing first makes the field hold exactly this value's items.
    list->Clear();
    for (auto& item : *v) list->Add(std::move(item));
    return true;
  };
}

template <class Mutable>
auto string_map(Mutable target) {
  return [target](Reader& r) -> Read<bool> {
    auto v = r.string_map();
    if (!v) return std::unexpected(std::move(v.error()));
    auto* map = target();
    map->clear();
    for (auto& [key, value] : *v) (*map)[std::move(key)] = std::move(value);  // a later pair wins
    return true;
  };
}

template <class Mutable>
auto nullable_time(Mutable target) {
  return [target](Reader& r) -> Read<bool> {
    // The null test comes first, so null leaves the timestamp unset instead of being read as a
    // date.
    auto is_null = r.null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) return false;
    auto v = r.date_time();
    if (!v) return std::unexpected(std::move(v.error()));
    auto* t = target();
    t->set_seconds(v->seconds);
    t->set_nanos(v->nanos);
    return true;
  };
}

}  // namespace

std::expected<user::v1::ServiceInstance, std::string> read(std::string_view text) {
  user::v1::ServiceInstance m;
  // Every lambda captures this pointer and writes into `m`, which is returned only after the
  // reader has finished.
  auto* r = &m;
  const json::Member members[] = {
      {"id", "", plain_string([r](std::string v) { r->set_id(std::move(v)); })},
      {"serviceId", "service_id", plain_string([r](std::string v) { r->set_service_id(std::move(v)); })},
      {"planId", "plan_id", plain_string([r](std::string v) { r->set_plan_id(std::move(v)); })},
      {"deviceIds", "device_ids", string_list([r] { return r->mutable_device_ids(); })},
      {"sshKeyIds", "ssh_key_ids", string_list([r] { return r->mutable_ssh_key_ids(); })},
      {"imageId", "image_id", nullable_string([r](std::string v) { r->set_image_id(std::move(v)); })},
      {"metadata", "", string_map([r] { return r->mutable_metadata(); })},
      {"privateMetadata", "private_metadata", string_map([r] { return r->mutable_private_metadata(); })},
      {"createdAt", "created_at", nullable_time([r] { return r->mutable_created_at(); })},
      {"createdByAccountId", "created_by_account_id",
       plain_string([r](std::string v) { r->set_created_by_account_id(std::move(v)); })},
      {"deletedAt", "deleted_at", nullable_time([r] { return r->mutable_deleted_at(); })},
      {"deletedByAccountId", "deleted_by_account_id",
       nullable_string([r](std::string v) { r->set_deleted_by_account_id(std::move(v)); })},
      {"updatedAt", "updated_at", nullable_time([r] { return r->mutable_updated_at(); })},
      {"updatedByAccountId", "updated_by_account_id",
       nullable_string([r](std::string v) { r->set_updated_by_account_id(std::move(v)); })},
      {"stripeSubscriptionId", "stripe_subscription_id",
       nullable_string([r](std::string v) { r->set_stripe_subscription_id(std::move(v)); })},
      {"endpointIds", "endpoint_ids", string_list([r] { return r->mutable_endpoint_ids(); })},
      {"dashboardUrl", "dashboard_url", nullable_string([r](std::string v) { r->set_dashboard_url(std::move(v)); })},
      {"ownerAccountId", "owner_account_id",
       nullable_string([r](std::string v) { r->set_owner_account_id(std::move(v)); })},
  };
  Reader reader(text);
  // A failure in the object or in the end check becomes its error text, and the partly filled
  // message is dropped.
  if (auto ok = reader.object("zorvan.user.v1.ServiceInstance", members); !ok) return std::unexpected(ok.error().text());
  if (auto ok = reader.end(); !ok) return std::unexpected(ok.error().text());
  return m;
}

}  // namespace zorvan::user_server::service_instance_json
