#include <cstdio>
#include <exception>

#include "server/startup.hpp"

// A fault that escapes start-up ends the process with status 101.
int main(int argc, char** argv) {
  try {
    return zorvan::user_server::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal fault on the main thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal fault on the main thread\n");
  }
  return 101;
}
