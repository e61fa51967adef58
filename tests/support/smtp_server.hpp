#pragma once

// A real SMTP server on loopback for tests (the SMTP stand-in
// devstack/smtp_server.py on Debian's aiosmtpd), with a test certificate
// authority made at run time by the openssl command line. Each accepted
// message comes back as JSON: the envelope, the raw data and the decoded
// headers and body; and as the text a person reads in the stand-in's files.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#ifndef ZORVAN_SMTP_STAND_IN
#error "ZORVAN_SMTP_STAND_IN must name devstack/smtp_server.py"
#endif

namespace zorvan::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A certificate authority and a server certificate for localhost and
// 127.0.0.1 that it signed, made once per test program.
class TestCa {
 public:
  static const TestCa& get() {
    static TestCa ca;
    return ca;
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // Another authority, which did not sign the server certificate.
  std::string other_ca_file() const { return (dir_ / "other.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  TestCa() : dir_(make_temp_dir("zorvan-test-ca-")) {
    const std::string d = dir_.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    run("openssl req -x509 -new" + key + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=ZorvanTestCA");
    run("openssl req -x509 -new" + key + "-keyout " + d + "/other.key -out " + d + "/other.pem -days 2 -subj /CN=OtherCA");
    run("openssl req -new" + key + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  }
  ~TestCa() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  fs::path dir_;
};

struct SmtpServerOptions {
  bool tls = true;            // offer STARTTLS and require it
  bool implicit_tls = false;  // TLS from the first byte instead
  std::string user;           // accept AUTH with these credentials
  std::string password;
};

class SmtpServer {
 public:
  using Options = SmtpServerOptions;

  SmtpServer() : SmtpServer(Options{}) {}
  explicit SmtpServer(Options options) : out_(make_temp_dir("zorvan-smtp-")) {
    std::vector<std::string> args = {"/usr/bin/python3", ZORVAN_SMTP_STAND_IN, "--out", out_.string()};
    if (options.tls || options.implicit_tls) {
      const TestCa& ca = TestCa::get();
      args.insert(args.end(), {"--cert", ca.cert_file(), "--key", ca.key_file()});
    }
    if (options.implicit_tls) args.push_back("--implicit-tls");
    if (!options.user.empty()) args.insert(args.end(), {"--user", options.user, "--password", options.password});

    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    port_ = read_port(pipe_fds[0]);
    close(pipe_fds[0]);
    if (port_ <= 0) throw std::runtime_error("the SMTP test server did not start");
  }

  ~SmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(out_, ignored);
  }

  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // "smtp://[userinfo@]localhost:<port>"
  std::string url(const std::string& userinfo = {}, const std::string& scheme = "smtp") const {
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + "localhost:" + std::to_string(port_);
  }

  // The messages accepted so far, in order.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (int n = 1;; ++n) {
      std::ifstream in(out_ / (std::to_string(n) + ".json"));
      if (!in) break;
      out.push_back(nlohmann::json::parse(in));
    }
    return out;
  }

  // The text file of the `n`th message (from 1): its headers and body as a
  // mail reader shows them; empty when there is none.
  std::string text(int n) const {
    std::ifstream in(out_ / (std::to_string(n) + ".txt"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until `count` messages have arrived (or the time is up).
  std::vector<nlohmann::json> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    auto got = messages();
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = messages();
    }
    return got;
  }

 private:
  static int read_port(int fd) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    try {
      return std::stoi(line);
    } catch (...) {
      return -1;
    }
  }

  fs::path out_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace zorvan::testing
