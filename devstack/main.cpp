// zorvan-devstack: the store, lambda, reconfig and agent stand-ins on loopback.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "devstack/stack.hpp"

namespace {

void usage() {
  std::cerr << "usage: zorvan-devstack [--store-port N] [--lambda-port N] [--reconfig-port N] [--agent-port N]\n"
               "  DEVSTACK_ACCESS_TOKENS: comma-separated tokens that FindAccessToken confirms\n"
               "The store starts with the Systems Management service and its Hobbyist plan.\n";
}

// Rejects anything stoi cannot fully consume, such as "80x", as well as values outside 0..65535,
// and exits the process with status 2.
int parse_port(std::string_view flag, const std::string& text) {
  std::size_t used = 0;
  int port = -1;
  try {
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || port < 0 || port > 65535) {
    std::cerr << "zorvan-devstack: bad port for " << flag << ": " << text << "\n";
    std::exit(2);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  // Default ports for store, lambda, reconfig and agent, in that order; flags override them one by
  // one.
  zorvan::devstack::Ports ports{3001, 3002, 3003, 3004};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    }
    std::string value;
    // Accepts both "--flag=value" and "--flag value". A flag with no value left after it prints
    // the usage and exits with 2.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage();
      return 2;
    }
    if (arg == "--store-port") {
      ports.store = parse_port(arg, value);
    } else if (arg == "--lambda-port") {
      ports.lambda = parse_port(arg, value);
    } else if (arg == "--reconfig-port") {
      ports.reconfig = parse_port(arg, value);
    } else if (arg == "--agent-port") {
      ports.agent = parse_port(arg, value);
    } else {
      usage();
      return 2;
    }
  }

  // Any exception from building or running the stack is printed and turns into exit status 1.
  try {
    zorvan::devstack::Stack stack(ports);
    // Nothing reads the call record here (requests, client-stream messages,
    // cancellations); keeping it would grow without bound.
    stack.set_recording(false);
    // The service and plan are seeded before any access token is added or any URL is printed.
    zorvan::devstack::seed_platform_offerings(stack.store());
    if (const char* tokens = std::getenv("DEVSTACK_ACCESS_TOKENS")) {
      std::string_view rest = tokens;
      // Splits the variable on commas and skips empty pieces, so "a,,b," adds only "a" and "b".
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        if (!token.empty()) stack.store().add_access_token(std::string(token));
        // With no comma left, the last token has just been taken, so rest is emptied to end the
        // loop.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    std::cout << "store stand-in on " << stack.store_url() << "\n"
              << "lambda stand-in on " << stack.lambda_url() << "\n"
              << "reconfig stand-in on " << stack.reconfig_url() << "\n"
              << "agent stand-in on " << stack.agent_url() << std::endl;
    // Blocks here until the stack stops, so main returns only after that.
    stack.wait();
  } catch (const std::exception& e) {
    std::cerr << "zorvan-devstack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
