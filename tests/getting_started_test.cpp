// The README's "Trying it" road against the stand-ins, wired as
// scripts/run-dev.sh wires them: the store seeded as zorvan-devstack seeds
// it, the SMTP stand-in with STARTTLS, the server's settings read from the
// variables run-dev.sh sets, the administrator's account made as start-up
// makes it, and the JWT that run-dev.sh hands out.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/result.hpp"
#include "devstack/stack.hpp"
#include "server/auth/admin_bootstrap.hpp"
#include "server/auth/authorize.hpp"
#include "server/environment.hpp"
#include "support/server_fixture.hpp"
#include "support/smtp_server.hpp"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace {

namespace user = zorvan::user::v1;
using grpc::StatusCode;
using zorvan::testing::SmtpServer;
using zorvan::testing::TestCa;
using Metadata = std::multimap<std::string, std::string>;

// The same secret goes both to dev-token.sh and to the server's JWT_SECRET setting, so the token
// the script prints matches the settings the server runs with.
const std::string kAdminId = "c0qv8t3nr2ep6k94ms1h";
const std::string kAdminPassword = "dev-admin-password";
const std::string kJwtSecret = "dev-jwt-secret";

// What a command prints on its standard output, without the last line end.
std::string output_of(const std::string& command) {
  // If popen fails, the result is empty. Output is read in 256-byte chunks until fread returns 0,
  // and every trailing line end is stripped, not just one.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Metadata basic(const std::string& user, const std::string& password) {
  // Builds a Basic authorization header by piping "user:password" through base64 -w0, so the
  // encoding comes from the shell tool.
  return {{"authorization", "Basic " + output_of("printf '%s' '" + user + ":" + password + "' | base64 -w0")}};
}

// The token of a confirmation link in a mail as the SMTP stand-in saves it:
// what follows "/action/confirm-email/" up to the closing quote.
std::string link_token(const std::string& mail) {
  const std::string marker = "/action/confirm-email/";
  auto start = mail.find(marker);
  // A mail without the marker gives an empty token; if no closing quote follows, find returns npos
  // and substr takes the rest of the text.
  if (start == std::string::npos) return {};
  start += marker.size();
  return mail.substr(start, mail.find('"', start) - start);
}

// Sends one serialized request to the User service path and expects exactly one reply body. A
// non-OK status is passed on unchanged, while zero bodies, several bodies or a body that does not
// parse become INTERNAL.
template <class Reply, class Request>
zorvan::Result<Reply> request(const std::shared_ptr<grpc::Channel>& channel, const std::string& rpc,
                              const Request& message, const Metadata& credentials = {}) {
  auto reply = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/" + rpc, {message.SerializeAsString()}, credentials);
  if (reply.code != StatusCode::OK) return zorvan::fail(reply.code, reply.message);
  Reply out;
  if (reply.bodies.size() != 1 || !out.ParseFromString(reply.bodies[0]))
    return zorvan::fail(StatusCode::INTERNAL, "test client: bad reply");
  return out;
}

class GettingStarted : public zorvan::testing::ServerFixture {
 protected:
  void SetUp() override {
    // The steps are ordered: the offerings are seeded and the admin token is registered as a store
    // access token before the server starts, and bootstrap_admin creates the administrator's
    // account before any request can arrive.
    zorvan::devstack::seed_platform_offerings(stack.store());
    admin_token = output_of("sh " ZORVAN_SOURCE_DIR "/scripts/dev-token.sh " + kJwtSecret + " " + kAdminId);
    stack.store().add_access_token(admin_token);

    const std::map<std::string, std::string> environment = {{"ADMIN_PASSWORD", kAdminPassword},
                                                             {"JWT_SECRET", kJwtSecret},
                                                             {"SMTP_URL", smtp.url()},
                                                             {"SSL_CERT_FILE", TestCa::get().ca_file()}};
    // read_settings gets a lookup function instead of the process environment; a name missing from
    // the map reads as nullptr, as an unset variable would.
    settings = zorvan::user_server::read_settings([&](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
    // An ASSERT in SetUp ends the test there if the bootstrap fails, so no test body runs against
    // a server without the administrator.
    ASSERT_TRUE(zorvan::user_server::admin_bootstrap::bootstrap_admin(zorvan::testing::backends_of(stack), settings.admin_password));
    start_server(&zorvan::user_server::authorize::authenticate);
  }

  // Its url is given to the server as SMTP_URL, and the mails it receives are read back through
  // wait_for and text.
  SmtpServer smtp;
  std::string admin_token;
};

TEST_F(GettingStarted, TheCredentialsOfTheRunAuthenticateTheAdministrator) {
  user::FindAccountRequest find;
  find.set_id(kAdminId);
  // Both kinds of credential must resolve to the one administrator: Basic with "admin" and the
  // password, and Bearer with the token the script printed.
  for (const Metadata& credentials : {basic("admin", kAdminPassword), Metadata{{"authorization", "Bearer " + admin_token}}}) {
    auto found = request<user::FindAccountResponse>(channel, "FindAccount", find, credentials);
    ASSERT_TRUE(found) << credentials.begin()->second << ": " << found.error().error_message();
    EXPECT_EQ(found->account().username(), "admin");
  }
}

TEST_F(GettingStarted, FromSignUpToADevice) {
  user::CreateAccountRequest sign_up;
  user::Account& account = *sign_up.mutable_account();
  account.set_username("ada");
  account.set_email("ada@example.com");
  account.set_first("Ada");
  account.set_last("Lovelace");
  sign_up.set_password("analytical engine");
  // Sign-up is sent with no credentials at all.
  auto signed_up = request<user::CreateAccountResponse>(channel, "CreateAccount", sign_up);
  ASSERT_TRUE(signed_up) << signed_up.error().error_message();
  const std::string id = signed_up->account().id();

  // The mail comes through STARTTLS; its link is read from the file a
  // person reads.
  auto mail = smtp.wait_for(1, std::chrono::seconds(120));
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_TRUE(mail[0]["tls"].get<bool>());
  user::AfterConfirmEmailRequest confirm;
  confirm.set_account_id(link_token(smtp.text(1)));
  // The token from the link begins with the new account's id and a dot; the whole token is sent
  // back as account_id to confirm.
  ASSERT_TRUE(confirm.account_id().starts_with(id + ".")) << smtp.text(1);
  auto confirmed = request<user::AfterConfirmEmailResponse>(channel, "AfterConfirmEmail", confirm);
  ASSERT_TRUE(confirmed) << confirmed.error().error_message();

  // From here on, the new account's own Basic credentials authorize the team, facility and device
  // calls.
  const Metadata ada = basic("ada", "analytical engine");
  user::CreateTeamRequest team;
  team.mutable_team()->set_name("Lab");
  team.mutable_team()->set_owner_account_id(id);
  // The owner is also listed as a member of the team.
  team.mutable_team()->add_member_account_ids(id);
  auto created_team = request<user::CreateTeamResponse>(channel, "CreateTeam", team, ada);
  ASSERT_TRUE(created_team) << created_team.error().error_message();

  user::CreateFacilityRequest facility;
  facility.mutable_facility()->set_name("Workshop");
  facility.mutable_facility()->set_owner_team_id(created_team->team().id());
  auto created_facility = request<user::CreateFacilityResponse>(channel, "CreateFacility", facility, ada);
  ASSERT_TRUE(created_facility) << created_facility.error().error_message();
  EXPECT_EQ(created_facility->facility().owner_team_id(), created_team->team().id());

  // The plan that confirmation enrolled the account in sets the limit.
  for (unsigned n = 1; n <= zorvan::devstack::kHobbyistMaxDevices; ++n) {
    user::CreateDeviceRequest device;
    device.mutable_device()->set_name("pi-" + std::to_string(n));
    auto created = request<user::CreateDeviceResponse>(channel, "CreateDevice", device, ada);
    ASSERT_TRUE(created) << n << ": " << created.error().error_message();
    EXPECT_EQ(created->device().owner_account_id(), id);
  }
  user::CreateDeviceRequest one_more;
  one_more.mutable_device()->set_name("one too many");
  auto refused = request<user::CreateDeviceResponse>(channel, "CreateDevice", one_more, ada);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(),
            "You have reached the limit of " + std::to_string(zorvan::devstack::kHobbyistMaxDevices) +
                " devices allowed by your Systems Managementservice plan; you may upgrade your plan from your profile");
}

}  // namespace
