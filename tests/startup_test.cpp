// Black-box tests of the zorvan-user-server program: flags, exit statuses,
// start-up order and log lines.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devstack/stack.hpp"
#include "support/process.hpp"

namespace {

using zorvan::testing::Finished;
using zorvan::testing::Process;

const std::string kProgram = ZORVAN_USER_SERVER_BIN;

Finished run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return Process(kProgram, args, env).finish();
}

// A loopback port on which nothing listens, for as long as it lives: its
// socket is bound without listening (and without SO_REUSEADDR), so that a
// connection to it is refused and nothing else can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The status of a call with an empty message to `path` at `target`, made
// once a connection stands; none when no connection can be made.
std::optional<grpc::Status> call(const std::string& target, const std::string& path) {
  // A connection of its own each time: the channels of a process otherwise
  // share one, and its back-off after failures, which grows past the
  // time a test gives a server to recover.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  auto until = std::chrono::system_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return std::nullopt;
    if (!channel->WaitForStateChange(state, until)) return std::nullopt;
  }
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(until);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &reply,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

// What answers a backend's Noop at `target` ("localhost:3002") now, found as
// the server finds it: a connection first, then the Noop.
enum class AtDefault { nothing, the_backend, something_else };
AtDefault probe(const std::string& target, const std::string& noop_path) {
  auto status = call(target, noop_path);
  if (!status) return AtDefault::nothing;
  return status->ok() ? AtDefault::the_backend : AtDefault::something_else;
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
    for (const char* text : {"zorvan-user-server 2.2.8", "Prints help information", "Prints version information"})
      EXPECT_NE(f.out.find(text), std::string::npos) << text;
    // Each flag's line carries its description.
    for (const char* line : {R"(-d,--debug +Logs at debug level\n)", R"(-t,--trace +Logs at trace level \(everything\)\n)",
                             R"(-s,--systemd +Leaves time stamps out of log lines \(systemd adds its own\)\n)"})
      EXPECT_TRUE(std::regex_search(f.out, std::regex(line))) << line << "\n" << f.out;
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
  expected += "INFO  zorvan_user_server\\] Listening on 0\\.0\\.0\\.0:[1-9]\\d* for http\n";
  EXPECT_TRUE(std::regex_search(f.err, std::regex(expected))) << f.err;
  EXPECT_TRUE(std::regex_search(f.err, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  zorvan_user_server\] )")))
      << f.err;
}

// The server program run by the shell, after `shell` (limits, say), with
// its log in a file that can be read while it runs.
class LoggedServer {
 public:
  LoggedServer(const std::string& shell, const std::map<std::string, std::string>& env)
      : path_(::testing::TempDir() + "startup_test_log." + std::to_string(getpid()) + "." + std::to_string(++count_)),
        process_("/bin/sh", {"-c", shell + R"(exec "$0" 2>"$1")", kProgram, path_}, env) {}
  ~LoggedServer() { std::remove(path_.c_str()); }

  std::string log() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The first match of `pattern` in the log, waiting for it a while.
  std::smatch wait_for(const std::regex& pattern) {
    std::smatch m;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !std::regex_search(text_ = log(), m, pattern) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return m;
  }
  // The port the listening record names; empty until it is written.
  std::string port() {
    auto m = wait_for(std::regex(R"(\] Listening on 0\.0\.0\.0:(\d+) for http\n)"));
    return m.empty() ? "" : m[1].str();
  }
  bool running() { return process_.running(); }

 private:
  static inline int count_ = 0;
  std::string path_;
  std::string text_;  // what the last match was found in
  Process process_;
};

// Plain TCP connections that send nothing.
std::vector<int> silent_connections(const std::string& port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// With PORT=0 the system chooses the port; the record names that one, and a
// client reaches the server there as soon as the record is written.
TEST_F(Startup, ListeningRecordNamesTheBoundPort) {
  LoggedServer server("", env());
  const std::string port = server.port();
  ASSERT_FALSE(port.empty()) << server.log();
  EXPECT_NE(port, "0");
  // A path of no service: answered by the server itself.
  auto status = call("127.0.0.1:" + port, "/no.Such/Call");
  ASSERT_TRUE(status) << "nothing listens on " << port;
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Started with a soft limit on open files below its hard one, the server
// raises it and says so: more silent connections than the soft limit leave
// room for a client.
TEST_F(Startup, RaisesItsOpenFileLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 1024u) << "the test needs a hard limit above 1024";
  LoggedServer server("ulimit -Sn 256 && ", env());
  const std::string port = server.port();
  ASSERT_FALSE(port.empty()) << server.log();
  auto figure = server.wait_for(std::regex(R"(\] Open file limit limit=(\d+)\n)"));
  ASSERT_FALSE(figure.empty()) << server.log();
  EXPECT_GT(std::stol(figure[1].str()), 256);
  std::vector<int> silent = silent_connections(port, 400);
  EXPECT_EQ(silent.size(), 400u);
  auto status = call("127.0.0.1:" + port, "/zorvan.user.v1.User/Noop");
  ASSERT_TRUE(status) << server.log();
  EXPECT_TRUE(status->ok()) << status->error_message();
  for (int fd : silent) close(fd);
}

// With fewer descriptors than a flood of silent connections needs, the
// server closes the connections it cannot take, and accepts again once the
// flood is gone.
TEST_F(Startup, OutOfFileDescriptorsItAcceptsAgainOnceSomeAreFree) {
  LoggedServer server("ulimit -n 128 && ", env());
  const std::string port = server.port();
  ASSERT_FALSE(port.empty()) << server.log();
  std::vector<int> silent = silent_connections(port, 300);
  EXPECT_FALSE(server.wait_for(std::regex("Out of file descriptors: new connections are closed")).empty())
      << server.log();
  for (int fd : silent) close(fd);
  // Once the server has closed its ends too, a new client is served, the
  // process never having stopped.
  std::optional<grpc::Status> status;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(status = call("127.0.0.1:" + port, "/zorvan.user.v1.User/Noop")) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(status) << server.log();
  EXPECT_TRUE(status->ok()) << status->error_message();
  EXPECT_TRUE(server.running());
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
  ClosedPort closed;
  auto e = env();
  e["LAMBDA_URL"] = closed.url();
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
    const char* error;   // the error line
    const char* absent;  // a log text that must not appear
  } cases[] = {
      {{{"STORE_URL", ""}}, "Error: invalid URI : empty string\n", "Failed connecting"},
      {{{"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}},
       "Error: SSL_CERT_FILE, SSL_CERT_DIR: no root certificates could be loaded\n", "Connected to"},
      // The URL is judged before the trusted roots are read.
      {{{"STORE_URL", ""}, {"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}},
       "Error: invalid URI : empty string\n", "no root certificates"},
      {{{"PORT", "abc"}}, "Error: PORT: invalid socket address syntax\n", "Listening on"},
      {{{"PORT", "65536"}}, "Error: PORT: invalid socket address syntax\n", "Listening on"},
      {{{"PORT", " 80"}}, "Error: PORT: invalid socket address syntax\n", "Listening on"},
      {{{"PORT", ""}}, "Error: PORT: invalid socket address syntax\n", "Listening on"},
  };
  for (const auto& c : cases) {
    auto e = env();
    for (const auto& [name, value] : c.settings) e[name] = value;
    Finished f = Process(kProgram, {}, e).finish();
    const std::string setting = c.settings.rbegin()->first + "=" + c.settings.rbegin()->second;
    EXPECT_EQ(f.status, 1) << setting;
    EXPECT_NE(f.err.find(c.error), std::string::npos) << setting << ": " << f.err;
    EXPECT_EQ(f.err.find(c.absent), std::string::npos) << setting << ": " << f.err;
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
  // A lambda URL that is not valid UTF-8 is not judged as a URL: the default
  // (http://localhost:3002) is used, so the case ends as whatever listens
  // there now makes it end. The backends after it are at closed ports, so
  // that the server never starts, whatever that is.
  ClosedPort reconfig_closed, agent_closed;
  std::vector<std::string> at_default_present{"Connected to store service"};
  std::vector<std::string> at_default_absent{"invalid URI", "Listening on"};
  switch (probe("localhost:3002", "/zorvan.lambda.v1.Lambda/Noop")) {
    case AtDefault::nothing:
      at_default_present.push_back("ERROR zorvan_user_server] Failed connecting to lambda service\n");
      at_default_present.push_back("Error: transport error: cannot connect to http://localhost:3002\n");
      at_default_absent.push_back("lambda_url=");
      break;
    case AtDefault::the_backend:
      at_default_present.push_back("Connected to lambda service lambda_url=http://localhost:3002\n");
      at_default_present.push_back("ERROR zorvan_user_server] Failed connecting to reconfig service\n");
      break;
    case AtDefault::something_else:
      at_default_present.push_back("Error: LAMBDA_URL: status: ");
      at_default_absent.push_back("lambda service");
      break;
  }
  struct Case {
    const char* variable;  // the one at fault
    std::map<std::string, std::string> settings;
    std::vector<std::string> present;  // each of these appears
    std::vector<std::string> absent;   // none of these appears
  } cases[] = {
      {"LAMBDA_URL",
       {{"LAMBDA_URL", "\xff"}, {"RECONFIG_URL", reconfig_closed.url()}, {"AGENT_URL", agent_closed.url()}},
       at_default_present,
       at_default_absent},
      // A server that does not offer the backend's Noop: no record of that backend at all.
      {"RECONFIG_URL",
       {{"RECONFIG_URL", stack.store_url()}},
       {"Connected to lambda service", "Error: RECONFIG_URL: status: Unimplemented"},
       {"reconfig service"}},
      // No scheme: accepted as a URI, but no connection is made.
      {"AGENT_URL",
       {{"AGENT_URL", stack.agent_url().substr(7)}},
       {"ERROR zorvan_user_server] Failed connecting to agent service\n"},
       {"agent_url="}},
  };
  for (const auto& c : cases) {
    auto e = env();
    for (const auto& [name, value] : c.settings) e[name] = value;
    const std::string variable = c.variable;
    Finished f = Process(kProgram, {}, e).finish();
    EXPECT_EQ(f.status, 1) << variable;
    for (const auto& text : c.present) EXPECT_NE(f.err.find(text), std::string::npos) << variable << ": " << f.err;
    for (const auto& text : c.absent) EXPECT_EQ(f.err.find(text), std::string::npos) << variable << ": " << f.err;
    EXPECT_NE(f.err.find("Error: "), std::string::npos) << variable;
  }
}

// The listening record is written only once the port is bound.
TEST_F(Startup, PortInUseEndsStartupWithoutTheListeningRecord) {
  auto e = env();
  e["PORT"] = std::to_string(stack.ports().store);
  Finished f = Process(kProgram, {}, e).finish();
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("Error: server transport error: cannot bind 0.0.0.0:" + e["PORT"] + "\n"), std::string::npos)
      << f.err;
  EXPECT_EQ(f.err.find("Listening on"), std::string::npos) << f.err;
}

}  // namespace
