// The store lookups under the family kit, against the store stand-in: a
// record by its id, the records of a list of ids, and that list read back
// after a write.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/kit/finds.hpp"
#include "support/server_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/invite.hpp"

namespace {

namespace store = zorvan::store::v1;
namespace finds = zorvan::user_server::v1::finds;
using zorvan::testing::StderrCapture;
using grpc::StatusCode;
using Devices = zorvan::user_server::v1::devices::DeviceFamily;
using Invite = finds::Field<&store::FindInviteResponse::has_invite, &store::FindInviteResponse::mutable_invite>;

// Prefix of the store's gRPC method paths; appending a method name gives the key that stack.calls,
// fail_next and answer_empty take.
const std::string kStore = "/zorvan.store.v1.Store/";

// Each test gets a fresh stack, backends built from that stack, and a Call whose first member is
// left empty and which reaches the store through those backends.
class Finds : public ::testing::Test {
 protected:
  // Stores a device created by "alice" and returns the id the store assigned; the tests use only
  // that id.
  std::string seed_device() {
    store::Device device;
    device.set_created_by_account_id("alice");
    return stack.store().put(device);
  }
  // Copies the filter ids out of the call-th FindDevices request the stack recorded; at() throws
  // when fewer calls were made, which fails the test.
  std::vector<std::string> filter_ids(std::size_t call) const {
    auto sent = stack.calls(kStore + "FindDevices");
    store::FindDevicesRequest request;
    request.CopyFrom(*sent.at(call).request);
    return {request.filter().ids().begin(), request.filter().ids().end()};
  }

  // Declared before backends and call so that it is constructed first, because both are built from
  // it.
  zorvan::devstack::Stack stack;
  zorvan::Backends backends = zorvan::testing::backends_of(stack);
  zorvan::Call call{{}, backends};
};

TEST_F(Finds, ByIdTakesTheRecordOrPassesTheStoresAnswer) {
  store::Invite invite;
  invite.set_recipient_email("jane@example.com");
  const std::string id = stack.store().put(invite);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    StatusCode code;
    std::string message;
  };
  // The "held" case comes first and arranges nothing; each later case arranges its store answer
  // just before its one lookup, so every lookup sees only its own arrangement.
  const std::vector<Case> cases = {
      {"held", [] {}, StatusCode::OK, ""},
      {"a reply without the record", [&] { stack.answer_empty(kStore + "FindInvite"); }, StatusCode::INTERNAL,
       "Store answered without an invite"},
      {"a failing store",
       [&] { stack.fail_next(kStore + "FindInvite", grpc::Status(StatusCode::UNAVAILABLE, "store says no")); },
       StatusCode::UNAVAILABLE, "store says no"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // by_id takes the RPC, the Invite field (its has_invite and mutable_invite accessors) and a
    // noun; the INTERNAL case shows the noun ending up in the message "Store answered without an
    // invite".
    auto found = zorvan::block_on(finds::by_id<zorvan::store_rpc::find_invite, Invite>(call, id, "an invite"));
    ASSERT_EQ(found.has_value(), c.code == StatusCode::OK) << c.name;
    if (found) {
      EXPECT_EQ(found->recipient_email(), "jane@example.com");
      continue;
    }
    EXPECT_EQ(found.error().error_code(), c.code) << c.name;
    EXPECT_EQ(found.error().error_message(), c.message) << c.name;
  }
  // An id the store does not hold comes back as NOT_FOUND; its message is not checked.
  auto unknown = zorvan::block_on(finds::by_id<zorvan::store_rpc::find_invite, Invite>(call, "nobody", "an invite"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(Finds, ByIdsAsksOnceWithTheIdsInTheirOrder) {
  const std::string first = seed_device();
  const std::string second = seed_device();
  // An empty id list gives an empty vector and sends no request at all.
  auto none = zorvan::block_on(finds::by_ids<zorvan::store_rpc::find_devices, Devices>(call, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(stack.calls().empty()) << "nothing is asked without ids";

  // The duplicate and the unknown id are sent as given and in order in one request; the answer is
  // checked only for which ids it holds, not for order or count.
  auto found = zorvan::block_on(
      finds::by_ids<zorvan::store_rpc::find_devices, Devices>(call, {second, "missing", first, second}));
  ASSERT_TRUE(found);
  EXPECT_EQ(filter_ids(0), (std::vector<std::string>{second, "missing", first, second}));
  std::vector<std::string> ids;
  for (const auto& device : *found) ids.push_back(device.id());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "missing") == ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), first) != ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), second) != ids.end());

  // A failing store call comes back as the by_ids error with its code.
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "store says no"));
  auto failed = zorvan::block_on(finds::by_ids<zorvan::store_rpc::find_devices, Devices>(call, {first}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
}

TEST_F(Finds, RereadLogsAFailureAndAnswersNone) {
  // With false, a record starts with "[ERROR target]", which the find below relies on; the last
  // line restores true for later tests.
  zorvan::log::init(zorvan::log::Level::Info, false);
  const std::string device = seed_device();
  const std::string target = "zorvan_user_server::v1::chasses";
  auto reread = [&] {
    // reread_by_ids also takes a log target, a message and one key/value pair for the log line,
    // and returns a plain vector rather than a Result.
    return zorvan::block_on(finds::reread_by_ids<zorvan::store_rpc::find_devices, Devices>(
        call, {device}, target, "Failure re-reading devices", {"chassis", "rack-1"}));
  };
  StderrCapture capture;
  auto found = reread();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id(), device);
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "store says no"));
  // On failure the answer is an empty vector, and exactly one ERROR record carries the status
  // message and " chassis=rack-1".
  EXPECT_TRUE(reread().empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("[ERROR zorvan_user_server::v1::chasses] Failure re-reading devices err="),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[0].find("store says no"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(" chassis=rack-1"), std::string::npos) << records[0];
  zorvan::log::init(zorvan::log::Level::Info, true);
}

}  // namespace
