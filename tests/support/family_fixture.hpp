#pragma once

// What every record family's tests share: the backend stand-ins and the
// server with its real authentication, signed-in accounts, typed calls,
// recorded store calls, the family's log records, seeders, and a check of a
// family's conversions that fills every field through reflection. A family's
// test file holds only its own cases.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/consts.hpp"
#include "core/log.hpp"
#include "server/auth/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "support/server_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/user_client.hpp"
#include "zorvan/store/v1/account.pb.h"
#include "zorvan/store/v1/team.pb.h"

namespace zorvan::testing {

inline const std::string kStore = "/zorvan.store.v1.Store/";
inline const std::string kAdmin(common::ADMIN_ACCOUNT_ID);

class FamilyFixture : public ServerFixture {
 protected:
  // `target`: the family module's log target ("zorvan_user_server::v1::roles").
  // `accounts`: signed in (an API key each, see user_client.hpp) and stored as
  // account records, with the built-in administrator.
  FamilyFixture(std::string target, std::vector<std::string> accounts)
      : target_(std::move(target)), accounts_(std::move(accounts)) {
    accounts_.push_back(kAdmin);
  }

  void SetUp() override {
    log::init(log::Level::Debug, false);
    start_server(&user_server::authorize::authenticate);
    for (const std::string& account : accounts_) {
      sign_in(stack, account);
      store::v1::Account record;
      record.set_id(account);
      stack.store().put(record);
    }
  }
  void TearDown() override { log::init(log::Level::Info, true); }

  // Calls `rpc` ("CreateRole") as `account`; an empty account sends no credentials.
  template <class Reply, class Request>
  Result<Reply> as(const std::string& account, const std::string& rpc, const Request& request) {
    return call_as<Reply>(channel, account, rpc, request);
  }

  // The store calls of `rpc` ("FindRole") so far: their number, their requests.
  std::size_t store_calls(const std::string& rpc) { return stack.calls(kStore + rpc).size(); }
  template <class Request>
  std::vector<Request> store_requests(const std::string& rpc) {
    std::vector<Request> out;
    for (const auto& call : stack.calls(kStore + rpc)) out.emplace_back().CopyFrom(*call.request);
    return out;
  }
  // The ids the store calls of `rpc` ("FindTag") asked for, sorted: a list's
  // entries are looked up a few at a time, in no fixed order.
  std::vector<std::string> asked_ids(const std::string& rpc) {
    std::vector<std::string> ids;
    for (const auto& call : stack.calls(kStore + rpc)) {
      const google::protobuf::Message& request = *call.request;
      const auto* id = request.GetDescriptor()->FindFieldByName("id");
      EXPECT_NE(id, nullptr) << rpc << " asks for no id";
      if (id != nullptr) ids.push_back(request.GetReflection()->GetString(request, id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The records of the family's module among those captured.
  std::vector<std::string> family_records(const StderrCapture& capture) const {
    std::vector<std::string> out;
    for (auto& r : capture.records())
      if (r.find(target_ + "]") != std::string::npos) out.push_back(r);
    return out;
  }

  // Stores a record as it is; answers its id (assigned when it has none).
  std::string seed(const google::protobuf::Message& record) { return stack.store().put(record); }
  // A stored team with that owner account (empty: none), creator and members.
  std::string seed_team(const std::string& id, const std::string& owner, const std::string& creator,
                        const std::vector<std::string>& members) {
    store::v1::Team team;
    team.set_id(id);
    team.set_name("team " + id);
    if (!owner.empty()) team.set_owner_account_id(owner);
    team.set_created_by_account_id(creator);
    for (const auto& m : members) team.add_member_account_ids(m);
    return seed(team);
  }

 private:
  std::string target_;
  std::vector<std::string> accounts_;
};

// --- conversions, checked through reflection ------------------------------------------

// How fill() sets a field: `Values` gives every field a value of its own
// (repeated fields three, two of them equal); `Defaults` marks every field
// that has presence present with its default value ("", 0, an empty record)
// and gives repeated fields one default element.
enum class Fill { Values, Defaults };

// Fills `message` and its sub-records. Of a oneof only the member numbered
// `variant` (modulo the oneof's size) is set. With `mirror`, only the fields
// whose names the mirror type also has are set (a store record's store-only
// fields stay unset).
inline void fill(google::protobuf::Message& message, Fill how, int variant,
                 const google::protobuf::Descriptor* mirror = nullptr, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const FieldDescriptor* twin = mirror ? mirror->FindFieldByName(field->name()) : nullptr;
    if (mirror && !twin) continue;
    if (const auto* oneof = field->real_containing_oneof()) {
      int index = 0;
      while (oneof->field(index) != field) ++index;
      if (index != variant % oneof->field_count()) continue;
    }
    const bool values = how == Fill::Values;
    const std::string text = field->name() + "-" + std::to_string(variant);
    const int number = field->number() * 10 + variant + 1;
    auto set_one = [&](int k) {  // one value: the k-th of a repeated field
      const bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          auto* sub = repeated ? reflection->AddMessage(&message, field) : reflection->MutableMessage(&message, field);
          const auto* sub_mirror = twin && twin->message_type() ? twin->message_type() : nullptr;
          if (values && depth < 4) fill(*sub, how, variant + k, sub_mirror, depth + 1);
          return;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = values ? text + "." + std::to_string(k) : std::string();
          if (values && field->type() == FieldDescriptor::TYPE_BYTES) v += std::string("\0b", 2);
          repeated ? reflection->AddString(&message, field, v) : reflection->SetString(&message, field, v);
          return;
        }
#define ZV_FILL_NUMBER(CPP, Kind, value)                                                                  \
  case FieldDescriptor::CPPTYPE_##CPP:                                                                   \
    repeated ? reflection->Add##Kind(&message, field, values ? (value) : 0)                              \
             : reflection->Set##Kind(&message, field, values ? (value) : 0);                            \
    return;
        ZV_FILL_NUMBER(INT32, Int32, -number - k)
        ZV_FILL_NUMBER(INT64, Int64, -(static_cast<int64_t>(number) << 33) - k)
        ZV_FILL_NUMBER(UINT32, UInt32, 4000000000u + static_cast<uint32_t>(number + k))
        ZV_FILL_NUMBER(UINT64, UInt64, (static_cast<uint64_t>(number) << 40) + k)
        ZV_FILL_NUMBER(DOUBLE, Double, number + 0.25 + k)
        ZV_FILL_NUMBER(FLOAT, Float, number + 0.5f + k)
        ZV_FILL_NUMBER(BOOL, Bool, true)
#undef ZV_FILL_NUMBER
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = field->enum_type();
          int v = values ? e->value(e->value_count() - 1)->number() : e->value(0)->number();
          repeated ? reflection->AddEnumValue(&message, field, v) : reflection->SetEnumValue(&message, field, v);
          return;
        }
      }
    };
    if (field->is_repeated()) {
      if (values) {
        set_one(0);
        set_one(1);
        set_one(0);
      } else {
        set_one(0);
      }
    } else if (values || field->has_presence()) {
      set_one(0);
    }
  }
}

template <class M>
M filled(Fill how, int variant, const google::protobuf::Descriptor* mirror = nullptr) {
  M m;
  fill(m, how, variant, mirror);
  return m;
}

// Every field of `from` is in `to` under the same name with the same value
// and presence, sub-records compared the same way, list order included.
inline void expect_same_fields(const google::protobuf::Message& from, const google::protobuf::Message& to,
                               const std::string& path = "") {
  using google::protobuf::FieldDescriptor;
  const auto* fr = from.GetReflection();
  const auto* tr = to.GetReflection();
  for (int i = 0; i < from.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = from.GetDescriptor()->field(i);
    const std::string where = path + f->name();
    const FieldDescriptor* t = to.GetDescriptor()->FindFieldByName(f->name());
    if (t == nullptr || t->cpp_type() != f->cpp_type() || t->is_repeated() != f->is_repeated()) {
      ADD_FAILURE() << where << ": no field of that name and type in " << to.GetDescriptor()->full_name();
      continue;
    }
    auto same_value = [&](int k) {  // k < 0: the singular value
      const bool rep = k >= 0;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          expect_same_fields(rep ? fr->GetRepeatedMessage(from, f, k) : fr->GetMessage(from, f),
                             rep ? tr->GetRepeatedMessage(to, t, k) : tr->GetMessage(to, t), where + ".");
          return;
#define ZV_SAME_NUMBER(CPP, Kind)                                                                             \
  case FieldDescriptor::CPPTYPE_##CPP:                                                                       \
    EXPECT_EQ(rep ? fr->GetRepeated##Kind(from, f, k) : fr->Get##Kind(from, f),                              \
              rep ? tr->GetRepeated##Kind(to, t, k) : tr->Get##Kind(to, t))                                  \
        << where;                                                                                             \
    return;
        ZV_SAME_NUMBER(STRING, String)
        ZV_SAME_NUMBER(INT32, Int32)
        ZV_SAME_NUMBER(INT64, Int64)
        ZV_SAME_NUMBER(UINT32, UInt32)
        ZV_SAME_NUMBER(UINT64, UInt64)
        ZV_SAME_NUMBER(DOUBLE, Double)
        ZV_SAME_NUMBER(FLOAT, Float)
        ZV_SAME_NUMBER(BOOL, Bool)
        ZV_SAME_NUMBER(ENUM, EnumValue)
#undef ZV_SAME_NUMBER
      }
    };
    if (f->is_repeated()) {
      ASSERT_EQ(fr->FieldSize(from, f), tr->FieldSize(to, t)) << where;
      for (int k = 0; k < fr->FieldSize(from, f); ++k) same_value(k);
      continue;
    }
    if (f->has_presence()) {
      EXPECT_EQ(fr->HasField(from, f), tr->HasField(to, t)) << where << " presence";
      if (!fr->HasField(from, f)) continue;
    }
    same_value(-1);
  }
}

// The largest oneof of a record type and its sub-records: how many fill
// variants reach every oneof member.
inline int variants_of(const google::protobuf::Descriptor* d, int depth = 0) {
  int most = 1;
  for (int i = 0; i < d->oneof_decl_count(); ++i) most = std::max(most, d->oneof_decl(i)->field_count());
  for (int i = 0; depth < 4 && i < d->field_count(); ++i)
    if (d->field(i)->message_type()) most = std::max(most, variants_of(d->field(i)->message_type(), depth + 1));
  return most;
}

// A conversion carries every field of its source by name, with values,
// presence and list order: checked on filled records of every fill variant.
template <class From, class To>
void expect_carries_every_field(To (*convert)(const From&)) {
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < variants_of(From::descriptor()); ++v) {
      SCOPED_TRACE(std::string(how == Fill::Values ? "values" : "defaults") + ", variant " + std::to_string(v));
      const From from = filled<From>(how, v);
      expect_same_fields(from, convert(from));
    }
  }
}

// A family's two conversions: each carries every field both records have,
// and one after the other gives back what it was given, in both orders.
template <class User, class Stored>
void expect_faithful_conversions(Stored (*to_store)(const User&), User (*to_user)(const Stored&)) {
  using google::protobuf::util::MessageDifferencer;
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < variants_of(User::descriptor()); ++v) {
      SCOPED_TRACE(std::string(how == Fill::Values ? "values" : "defaults") + ", variant " + std::to_string(v));
      const User user = filled<User>(how, v);
      const Stored stored = to_store(user);
      expect_same_fields(user, stored);
      EXPECT_TRUE(MessageDifferencer::Equals(to_user(stored), user)) << to_user(stored).DebugString();

      const Stored original = filled<Stored>(how, v, User::descriptor());
      const User back = to_user(original);
      expect_same_fields(back, original);
      EXPECT_TRUE(MessageDifferencer::Equals(to_store(back), original)) << to_store(back).DebugString();
    }
  }
}

// --- the store's replies ------------------------------------------------------------------

// Each store reply type given, without the family's record, is Internal
// "Store answered without <kind>"; with it, the record is taken as it is.
template <class Family, class... Replies>
void expect_reply_without_record_is_internal() {
  using Kit = user_server::v1::crud::Kit<Family>;
  auto check = [](auto reply) {
    SCOPED_TRACE(reply.GetDescriptor()->full_name());
    auto missing = Kit::record_of(reply);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(missing.error().error_message(), "Store answered without " + std::string(Family::kind));
    Family::mutable_record(reply)->set_id("present");
    auto present = Kit::record_of(reply);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(present->id(), "present");
  };
  (check(Replies{}), ...);
}

}  // namespace zorvan::testing
