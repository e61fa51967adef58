/*
 * Checks the store client against a running development stack: the store's own statuses pass
 * through unchanged, and a reply without a message becomes INTERNAL. Replies with non-UTF-8
 * strings are refused, and the reply size limit is exactly 4 MiB. Unreachable or lost backends
 * surface as UNAVAILABLE. Each fixture test starts its own stack and derives its backends from it,
 * while the channel tests build channels by address.
 */
#include <gtest/gtest.h>

#include "backend/backends.hpp"
#include "backend/store_rpc/account.hpp"
#include "backend/store_rpc/store_service.hpp"
#include "core/async.hpp"
#include "support/server_fixture.hpp"
#include "zorvan/store/v1/store_service.pb.h"

namespace {

namespace store = zorvan::store::v1;

class BackendClient : public ::testing::Test {
 protected:
  // Declared before `backends` because members are initialised in declaration order, and
  // `backends_of` needs the stack to exist already.
  zorvan::devstack::Stack stack;
  zorvan::Backends backends = zorvan::testing::backends_of(stack);
};

TEST_F(BackendClient, StatusesOfTheStorePassThroughUnchanged) {
  store::FindAccountRequest request;
  request.set_id("nobody");
  // An unknown id makes the store answer NOT_FOUND, which must reach the caller with that code
  // unchanged.
  auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::find_account>(backends, request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::NOT_FOUND);

  // Makes the stack fail the next Noop call with this status, so both code and message can be
  // checked for pass-through.
  stack.fail_next("/zorvan.store.v1.Store/Noop", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store says no"));
  auto noop = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::noop>(backends, {}));
  ASSERT_FALSE(noop);
  EXPECT_EQ(noop.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(noop.error().error_message(), "store says no");
}

TEST_F(BackendClient, ReplyWithoutMessageIsInternal) {
  // The stack answers Noop with an OK status but no message body, which the client must turn into
  // INTERNAL.
  stack.answer_without_message("/zorvan.store.v1.Store/Noop");
  auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::noop>(backends, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.error().error_message(), "Missing response message.");
}

TEST_F(BackendClient, RepliesAreDecodedStrictly) {
  // A stored account whose e-mail is not UTF-8 cannot be decoded from the reply.
  store::Account account;
  account.set_id("a1");
  account.set_email(std::string("\xff", 1));
  stack.store().put(account);
  store::FindAccountRequest request;
  request.set_id("a1");
  auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::find_account>(backends, request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.error().error_message(),
            "failed to decode Protobuf message: Account.email: FindAccountResponse.account: invalid string value: data is not "
            "UTF-8 encoded");
}

// The loop trims the username until the encoded response is exactly `target` bytes, trimming by
// the current overshoot each time. It repeats because a shorter string can also shorten its length
// prefix. The exact 4 MiB reply must pass, and one byte more must be OUT_OF_RANGE.
TEST_F(BackendClient, ReplySizeLimit) {
  store::Account account;
  account.set_id("big");
  // Sized so that the FindAccountResponse is exactly 4 MiB, then one byte more.
  for (std::size_t extra : {0u, 1u}) {
    std::size_t target = 4 * 1024 * 1024 + extra;
    account.set_username("");
    std::string username(target, 'x');
    for (;;) {
      account.set_username(username);
      store::FindAccountResponse probe;
      *probe.mutable_account() = account;
      std::size_t size = probe.ByteSizeLong();
      if (size == target) break;
      username.resize(username.size() - (size - target));
    }
    stack.store().put(account);
    store::FindAccountRequest request;
    request.set_id("big");
    auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::find_account>(backends, request));
    if (extra == 0) {
      EXPECT_TRUE(reply) << reply.error().error_message();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
    }
  }
}

TEST(BackendChannel, UnreachableBackendIsUnavailable) {
  // Nothing is expected to listen on port 1 of the loopback address.
  auto channel = zorvan::testing::backend_channel("http://127.0.0.1:1");
  // The second attempt checks that a channel in a failed connection state still reports
  // UNAVAILABLE.
  for (int attempt = 0; attempt < 2; ++attempt) {  // before and after the first failed connection
    auto reply = zorvan::block_on(
        zorvan::backend::unary<store::NoopResponse>(*channel, "/zorvan.store.v1.Store/Noop", store::NoopRequest{}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNAVAILABLE) << reply.error().error_message();
  }
}

TEST(BackendChannel, LostBackendIsUnavailable) {
  std::unique_ptr<zorvan::devstack::Stack> down = std::make_unique<zorvan::devstack::Stack>();
  auto channel = zorvan::testing::backend_channel(down->store_url());
  // All four backend slots share the one channel, so every call goes to this stack.
  const zorvan::Backends backends{channel, channel, channel, channel};
  ASSERT_TRUE(zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::noop>(backends, {})));
  // Destroying the stack after a successful call makes the second call meet a connection that was
  // working and is now gone.
  down.reset();
  auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::noop>(backends, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNAVAILABLE) << reply.error().error_message();
}

}  // namespace
