#include "server/startup.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backend/store_rpc/store_service.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "server/auth/admin_bootstrap.hpp"
#include "server/auth/authorize.hpp"
#include "server/auth/credentials.hpp"
#include "server/environment.hpp"
#include "server/transport/descriptors.hpp"
#include "server/transport/server.hpp"
#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/store_service.pb.h"

namespace zorvan::user_server {

namespace {

constexpr std::string_view kTarget = "zorvan_user_server";
// Allocations this large get pages of their own (see run()).
constexpr int kMmapThresholdBytes = 1024 * 1024;
constexpr int kTrimThresholdBytes = 1024 * 1024;

struct Endpoint {
  std::string scheme;  // empty when the URL names only host and port
  std::string host;
  int port = 0;
};

bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// Parses a backend URL: "scheme://host[:port][/path]", or "host:port".
std::expected<Endpoint, std::string> parse_url(std::string_view url) {
  auto invalid = [&](std::string why) { return std::unexpected("invalid URI " + std::string(url) + ": " + why); };
  if (url.empty()) return invalid("empty string");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return invalid("invalid uri character");
  Endpoint ep;
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    ep.scheme = std::string(url.substr(0, sep));
    if (ep.scheme.empty() || !std::isalpha(static_cast<unsigned char>(ep.scheme[0]))) return invalid("invalid scheme");
    for (char c : ep.scheme)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return invalid("invalid scheme");
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (ep.scheme.empty() && authority.size() != rest.size()) return invalid("invalid format");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("invalid authority");
    ep.host = std::string(authority.substr(0, close + 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return invalid("invalid authority");
      port_text = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    ep.host = std::string(authority);
  }
  if (ep.host.empty() && ep.scheme.empty()) return invalid("empty authority");
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return invalid("invalid port");
    ep.port = *port;
  } else {
    ep.port = ep.scheme == "https" ? 443 : 80;
  }
  return ep;
}

struct BackendEntry {
  const std::string& url;
  const char* name;      // "store"
  const char* url_key;   // "store_url"
  const char* variable;  // "STORE_URL"
  const char* noop_path;
  const google::protobuf::Message* noop_request;
  const google::protobuf::Message* noop_reply;
};

// The Noop probe of one backend, whose reply type is the entry's.
class Probe final : public zorvan::backend::UnaryCall {
 public:
  Probe(grpc::Channel& channel, const BackendEntry& backend)
      : UnaryCall(channel, backend.noop_path, *backend.noop_request), reply_(backend.noop_reply->New()) {}
  grpc::Status await_resume() { return finish(*reply_); }

 private:
  std::unique_ptr<google::protobuf::Message> reply_;
};

// Connects one backend and probes it with its Noop.
std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_one(const BackendEntry& backend,
                                                                       const Settings& settings) {
  const std::string& url = backend.url;
  auto ep = parse_url(url);
  if (!ep) return std::unexpected(ep.error());
  std::string host = ep->host;
  bool bracketed = host.starts_with('[');
  if (!bracketed && !is_dns_name(host)) return std::unexpected("invalid TLS server name: " + host);
  // The trusted roots are read for every backend, whatever its scheme.
  auto roots = load_system_roots(settings);
  if (!roots) return std::unexpected(roots.error());

  std::string failed = std::string("Failed connecting to ") + backend.name + " service";
  if (ep->scheme != "http" && ep->scheme != "https") {
    log::error(kTarget, failed);
    return std::unexpected("transport error: unsupported scheme in " + url);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (ep->scheme == "https") {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = *roots;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(host + ":" + std::to_string(ep->port), credentials, zorvan::backend::channel_arguments());
  for (;;) {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      log::error(kTarget, failed);
      return std::unexpected("transport error: cannot connect to " + url);
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::hours(24));
  }

  // The status alone names neither the backend nor its URL.
  if (auto status = block_on(Probe(*channel, backend)); !status.ok())
    return std::unexpected(std::string(backend.variable) + ": " + display(status));
  log::info(kTarget, std::string("Connected to ") + backend.name + " service", {{backend.url_key, url}});
  return channel;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::expected<int, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected("invalid socket address syntax");
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid socket address syntax");
    value = value * 10 + (c - '0');
    if (value > 65535) return std::unexpected("invalid socket address syntax");
  }
  return static_cast<int>(value);
}

std::expected<std::string, std::string> load_system_roots(const Settings& settings) {
  namespace fs = std::filesystem;
  std::string pem;
  const std::optional<std::string>& file = settings.ssl_cert_file;
  const std::optional<std::string>& dir = settings.ssl_cert_dir;
  std::error_code ec;
  if (file) pem += read_file(*file);
  if (dir) {
    for (const auto& entry : fs::directory_iterator(*dir, ec))
      if (entry.is_regular_file(ec)) pem += read_file(entry.path()) + "\n";
  }
  if (!file && !dir) {
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      if (fs::exists(bundle, ec)) {
        pem = read_file(bundle);
        break;
      }
    }
  }
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    std::string error = "no root certificates could be loaded";
    if (dir) error = "SSL_CERT_DIR: " + error;
    if (file) error = (dir ? "SSL_CERT_FILE, " : "SSL_CERT_FILE: ") + error;
    return std::unexpected(error);
  }
  return pem;
}

std::expected<Backends, std::string> connect_backends(const Settings& settings) {
  static const store::v1::NoopRequest store_req;
  static const store::v1::NoopResponse store_reply;
  static const lambda::v1::NoopRequest lambda_req;
  static const lambda::v1::NoopResponse lambda_reply;
  static const reconfig::v1::NoopRequest reconfig_req;
  static const reconfig::v1::NoopResponse reconfig_reply;
  static const agent::v2::NoopRequest agent_req;
  static const agent::v2::NoopResponse agent_reply;
  const BackendEntry entries[] = {
      {settings.store_url, "store", "store_url", "STORE_URL", store_rpc::noop.path, &store_req, &store_reply},
      {settings.lambda_url, "lambda", "lambda_url", "LAMBDA_URL", "/zorvan.lambda.v1.Lambda/Noop", &lambda_req, &lambda_reply},
      {settings.reconfig_url, "reconfig", "reconfig_url", "RECONFIG_URL", "/zorvan.reconfig.v1.Reconfig/Noop", &reconfig_req, &reconfig_reply},
      {settings.agent_url, "agent", "agent_url", "AGENT_URL", "/zorvan.agent.v2.Agent/Noop", &agent_req, &agent_reply},
  };
  std::shared_ptr<grpc::Channel> channels[4];
  for (int i = 0; i < 4; ++i) {
    auto channel = connect_one(entries[i], settings);
    if (!channel) return std::unexpected(channel.error());
    channels[i] = std::move(*channel);
  }
  return Backends{channels[0], channels[1], channels[2], channels[3]};
}

namespace {

// gRPC core's own diagnostics are not the server's log. One is a fault the
// server cannot serve past: its listener has stopped accepting for good, and
// a process that lives on answers no new client. It ends with status 1, so
// that its supervisor starts it again.
void grpc_log(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR || !std::string_view(args->message).starts_with("Failed accept4"))
    return;
  log::error(kTarget, "The listener stopped accepting connections", {{"err", args->message}});
  std::_Exit(1);
}

struct Flags {
  bool debug = false;
  bool systemd = false;
  bool trace = false;
};

// Parses the command line; answers an exit status when the process must end here.
std::optional<int> parse_command_line(int argc, char** argv, Flags& flags) {
  CLI::App app{"zorvan-user-server 2.2.8", "zorvan-user-server"};
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", "zorvan-user-server 2.2.8", "Prints version information");
  struct Flag {
    const char* names;
    bool* target;
    const char* description;
  };
  for (const Flag& flag : {Flag{"-d,--debug", &flags.debug, "Logs at debug level"},
                           Flag{"-s,--systemd", &flags.systemd, "Leaves time stamps out of log lines (systemd adds its own)"},
                           Flag{"-t,--trace", &flags.trace, "Logs at trace level (everything)"}}) {
    app.add_flag(flag.names, *flag.target, flag.description)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
  }
  app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
    return std::string(e.what()) + "\n\n" + CLI::Formatter().make_usage(parser, parser->get_name()) +
           "\nRun with --help for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Set before any thread starts. The allocator keeps glibc's arenas, about
  // one a thread, so that threads seldom wait for one another (two shared
  // arenas cost a third of the throughput), but not its moving mmap
  // threshold: by default the threshold rises to the largest block freed (up
  // to 32 MiB), so that after the first large request body every later one
  // is carved from the arenas and much of what it took stays there. Fixed,
  // a block of a MiB or more gets pages of its own, given back as soon as it
  // is freed. The free top of an arena is given back past a MiB rather
  // than glibc's 128 KiB, which under load gave pages back and faulted them
  // in again several times a second; the router has the heap trimmed after
  // large unauthenticated bodies.
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  // The system's Abseil is built with its debug checks, so every lock of
  // gRPC core's mutexes would look for a deadlock under one global lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  gpr_set_log_function(grpc_log);
  google::protobuf::SetLogHandler(nullptr);

  Flags flags;
  if (auto status = parse_command_line(argc, argv, flags)) return *status;
  log::init(flags.trace ? log::Level::Trace : flags.debug ? log::Level::Debug : log::Level::Info, !flags.systemd);

  auto fail_startup = [](const std::string& error) {
    std::cerr << "Error: " << error << "\n";
    return 1;
  };
  const Settings settings = read_settings();
  auto backends = connect_backends(settings);
  if (!backends) return fail_startup(backends.error());
  if (auto admin = admin_bootstrap::bootstrap_admin(*backends, settings.admin_password); !admin)
    return fail_startup(display(admin.error()));

  auto port = parse_port(settings.port);
  if (!port) return fail_startup("PORT: " + port.error());
  if (credentials::is_built_in_key(settings.email_confirmation_secret))
    log::warn(kTarget, "Using the built-in key to sign e-mail confirmations; set EMAIL_CONFIRMATION_SECRET");
  descriptors::guard_listener();
  log::info(kTarget, "Open file limit", {{"limit", std::to_string(descriptors::raise_open_file_limit())}});
  auto server = Server::start("0.0.0.0:" + std::to_string(*port), std::move(*backends), &authorize::authenticate,
                              Server::Options{.settings = settings});
  if (!server) return fail_startup(server.error());
  // Announced once bound, with the port bound (the one the system chose for PORT=0).
  log::info(kTarget, "Listening on 0.0.0.0:" + std::to_string((*server)->port()) + " for http");
  (*server)->wait();
  // Serving only ends on a failure of the server itself.
  return fail_startup("the server stopped serving");
}

}  // namespace zorvan::user_server
