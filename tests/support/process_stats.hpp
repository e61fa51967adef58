#pragma once

// What the kernel counts for this test process (threads, resident memory),
// and a bounded wait for a condition.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace zorvan::testing {

namespace detail {

// The number after `field` ("Threads:") in /proc/self/status, or -1.
inline long proc_status_field(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace detail

// Threads of this process.
inline int threads_now() { return static_cast<int>(detail::proc_status_field("Threads:")); }

// Threads of this process by name (as the kernel keeps it, 15 bytes at most).
inline std::map<std::string, int> threads_by_name() {
  std::map<std::string, int> count;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++count[name];
  }
  return count;
}

inline std::string describe(const std::map<std::string, int>& threads) {
  std::string out;
  for (const auto& [name, n] : threads) out += name + " x" + std::to_string(n) + "; ";
  return out;
}

// Whether resident memory tells what the code holds: AddressSanitizer keeps
// freed memory in quarantine, so under it growth says nothing.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// Resident memory of this process, in bytes.
inline long resident_bytes() { return detail::proc_status_field("VmRSS:") * 1024; }

// Waits up to `limit` for `check` to hold; whether it did.
inline bool holds_within(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

}  // namespace zorvan::testing
