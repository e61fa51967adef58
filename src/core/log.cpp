/*
 * Filters records by level and by whether the target is the server's own, formats each into one
 * line, and writes it to standard error. The level and time-stamp settings are atomics that init
 * may change at any time, and write reads them for each record. Formatting happens outside the
 * lock; the mutex is held only while the bytes go out, so lines from different threads do not
 * interleave.
 */
#include "core/log.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace zorvan::log {
namespace {

// Error is 1 and Trace is 5, so a record passes when its number is at most this. Info, for
// example, passes Error, Warn and Info.
std::atomic<int> max_level{static_cast<int>(Level::Info)};
std::atomic<bool> with_timestamps{true};
std::mutex write_mutex;

constexpr std::string_view kOwnTarget = "zorvan_user_server";

// Names are padded to five characters so the target column lines up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    default: return "TRACE";
  }
}

}  // namespace

void init(Level max, bool timestamps) {
  max_level = static_cast<int>(max);
  with_timestamps = timestamps;
}

bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, bool timestamps, long long unix_seconds) {
  std::string line = "[";
  if (timestamps) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    line += buf;
  }
  line += level_name(level);
  line += ' ';
  line += target;
  line += "] ";
  // A newline inside the message is followed by four spaces, which indents continuation lines
  // under the record.
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

bool is_own_target(std::string_view target) {
  if (!target.starts_with(kOwnTarget)) return false;
  // "zorvan_user_serverx" is refused because its rest "x" is neither empty nor a "::" path.
  const std::string_view rest = target.substr(kOwnTarget.size());
  return rest.empty() || rest.starts_with("::");
}

bool enabled(Level level, std::string_view target) { return enabled(level) && is_own_target(target); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = format(level, target, message, fields, with_timestamps.load(), static_cast<long long>(std::time(nullptr)));
  std::lock_guard lock(write_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  // A partial write resumes where it stopped. A failed or zero-byte write drops the remainder.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a lost record never stops the server
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zorvan::log
