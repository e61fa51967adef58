#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvan::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  std::string_view key;
  std::string_view value;
};

// Sets the most detailed level written and whether lines carry a time stamp.
// Until called, records at info and above are written with time stamps.
void init(Level max, bool timestamps);

bool enabled(Level level);

// Whether a target is one of this server's: "zorvan_user_server" and the
// module paths under it ("zorvan_user_server::v1::devices"). The records of
// any other target (a library's, "common::device_quota") are never written.
bool is_own_target(std::string_view target);

// Whether a record of that level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record to standard error in one write:
// [2026-01-02T03:04:05Z INFO  zorvan_user_server] message key=value
// Only the server's own targets (is_own_target) are written.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Formats a record without writing it.
std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, bool timestamps, long long unix_seconds);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace zorvan::log
