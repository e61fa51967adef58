// Black-box tests of the zorvan-user-server program: flags, exit statuses,
// start-up order and log lines.

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "devstack/stack.hpp"
#include "support/process.hpp"

namespace {

using zorvan::testing::Finished;
using zorvan::testing::Process;

const std::string kProgram = ZORVAN_USER_SERVER_BIN;

Finished run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return Process(kProgram, args, env).finish();
}

// A port on which nothing listens.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(CommandLine, VersionAndHelp) {
  for (const char* flag : {"-V", "--version"}) {
    Finished f = run({flag});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "zorvan-user-server 2.2.8\n");
  }
  for (const char* flag : {"-h", "--help"}) {
    Finished f = run({flag});
    EXPECT_EQ(f.status, 0);
    for (const char* text : {"zorvan-user-server 2.2.8", "-d,--debug", "-s,--systemd", "-t,--trace",
                             "Prints help information", "Prints version information"})
      EXPECT_NE(f.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, ErrorsExitWithOneBeforeAnyLogRecord) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-d", "-d"}, {"-d", "--debug"}, {"serve"}, {"--nope"}, {"--debug=1"}, {"-t", "--trace=false"}}) {
    Finished f = run(args, {{"STORE_URL", "http://127.0.0.1:1"}});
    EXPECT_EQ(f.status, 1) << args[0];
    EXPECT_NE(f.err.find("Usage: zorvan-user-server [OPTIONS]"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("--help"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("zorvan_user_server]"), std::string::npos) << f.err;
  }
}

class Startup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"STORE_URL", stack.store_url()}, {"LAMBDA_URL", stack.lambda_url()},
            {"RECONFIG_URL", stack.reconfig_url()}, {"AGENT_URL", stack.agent_url()}, {"PORT", "0"}};
  }
  zorvan::devstack::Stack stack;
};

TEST_F(Startup, ConnectsInOrderThenListens) {
  Process p(kProgram, {}, env());
  ASSERT_TRUE(p.wait_for_err("Listening on")) << p.stop().err;
  Finished f = p.stop();
  std::string expected;
  for (auto [name, url] : {std::pair{"store", stack.store_url()}, std::pair{"lambda", stack.lambda_url()},
                           std::pair{"reconfig", stack.reconfig_url()}, std::pair{"agent", stack.agent_url()}}) {
    expected += std::string("INFO  zorvan_user_server\\] Connected to ") + name + " service " + name + "_url=" + url + "\n[\\s\\S]*";
  }
  expected += "INFO  zorvan_user_server\\] Listening on 0\\.0\\.0\\.0:0 for http\n";
  EXPECT_TRUE(std::regex_search(f.err, std::regex(expected))) << f.err;
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  zorvan_user_server\] )")))
      << f.err;
}

TEST_F(Startup, SystemdFlagDropsTimeStamps) {
  Process p(kProgram, {"--systemd"}, env());
  ASSERT_TRUE(p.wait_for_err("Listening on"));
  EXPECT_EQ(p.stop().err.rfind("[INFO  zorvan_user_server] Connected to store service", 0), 0u);
}

// At the second start the bootstrap writes its one debug record.
TEST_F(Startup, FlagsAloneChooseTheLevel) {
  {
    Process first(kProgram, {}, env());
    ASSERT_TRUE(first.wait_for_err("Listening on")) << first.stop().err;
  }
  const std::string debug_record = "DEBUG zorvan_user_server] Admin password has not changed\n";
  struct Case {
    std::vector<std::string> flags;
    bool debug_written;
  } cases[] = {
      {{}, false}, {{"-s"}, false}, {{"-d"}, true}, {{"--debug"}, true}, {{"-t", "-d"}, true}, {{"-d", "-t"}, true},
  };
  for (const auto& c : cases) {
    Process p(kProgram, c.flags, env());
    ASSERT_TRUE(p.wait_for_err("Listening on"));
    std::string err = p.stop().err;
    EXPECT_EQ(err.find(debug_record) != std::string::npos, c.debug_written) << err;
    EXPECT_NE(err.find("INFO  zorvan_user_server] Listening on"), std::string::npos) << err;
  }
}

TEST_F(Startup, BackendDownEndsStartupAtThatBackend) {
  auto e = env();
  e["LAMBDA_URL"] = "http://127.0.0.1:" + std::to_string(closed_port());
  Finished f = Process(kProgram, {}, e).finish();
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("Connected to store service"), std::string::npos);
  EXPECT_NE(f.err.find("ERROR zorvan_user_server] Failed connecting to lambda service\n"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("reconfig"), std::string::npos);
  EXPECT_NE(f.err.find("Error: "), std::string::npos);
}

TEST_F(Startup, BadSettingsEndStartupWithoutTheirRecords) {
  struct Case {
    std::map<std::string, std::string> settings;
    const char* absent;  // a log text that must not appear
  } cases[] = {
      {{{"STORE_URL", ""}}, "Failed connecting"},
      {{{"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}}, "Connected to"},  // no trusted roots
      // The URL is judged before the trusted roots are read.
      {{{"STORE_URL", ""}, {"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}}, "no root certificates"},
      {{{"PORT", "abc"}}, "Listening on"},
      {{{"PORT", "65536"}}, "Listening on"},
      {{{"PORT", " 80"}}, "Listening on"},
  };
  for (const auto& c : cases) {
    auto e = env();
    for (const auto& [name, value] : c.settings) e[name] = value;
    Finished f = Process(kProgram, {}, e).finish();
    EXPECT_EQ(f.status, 1) << c.settings.begin()->first << "=" << c.settings.begin()->second;
    EXPECT_EQ(f.err.find(c.absent), std::string::npos) << f.err;
  }
}

TEST_F(Startup, UrlPathIsIgnoredButLogged) {
  auto e = env();
  e["STORE_URL"] = stack.store_url() + "/some/path";
  Process p(kProgram, {}, e);
  ASSERT_TRUE(p.wait_for_err("Listening on")) << p.stop().err;
  EXPECT_NE(p.stop().err.find("Connected to store service store_url=" + e["STORE_URL"] + "\n"), std::string::npos);
}

TEST_F(Startup, UrlProblemsAtOneBackend) {
  struct Case {
    const char* variable;
    std::string value;
    std::vector<std::string> present;  // any one of these appears
    std::string absent;
  } cases[] = {
      // Not valid UTF-8: the default URL is used, so the failure (or success) is that of a connection.
      {"LAMBDA_URL", "\xff", {"Failed connecting to lambda service\n", "lambda_url=http://localhost:3002\n"}, "invalid URI"},
      // A server that does not offer the backend's Noop: no record of that backend at all.
      {"RECONFIG_URL", stack.store_url(), {"Connected to lambda service"}, "reconfig service"},
      // No scheme: accepted as a URI, but no connection is made.
      {"AGENT_URL", stack.agent_url().substr(7), {"ERROR zorvan_user_server] Failed connecting to agent service\n"}, "agent_url="},
  };
  for (const auto& c : cases) {
    auto e = env();
    e[c.variable] = c.value;
    Finished f = Process(kProgram, {}, e).finish();
    EXPECT_EQ(f.status, 1) << c.variable;
    bool found = false;
    for (const auto& text : c.present) found = found || f.err.find(text) != std::string::npos;
    EXPECT_TRUE(found) << c.variable << ": " << f.err;
    EXPECT_EQ(f.err.find(c.absent), std::string::npos) << c.variable << ": " << f.err;
    EXPECT_NE(f.err.find("Error: "), std::string::npos) << c.variable;
  }
}

TEST_F(Startup, PortInUseIsAnErrorAfterTheListeningRecord) {
  auto e = env();
  e["PORT"] = std::to_string(stack.ports().store);
  Finished f = Process(kProgram, {}, e).finish();
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("Listening on 0.0.0.0:" + e["PORT"] + " for http"), std::string::npos) << f.err;
}

}  // namespace
