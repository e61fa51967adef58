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

// Writes one record to standard error in one write:
// [2026-01-02T03:04:05Z INFO  zorvan_user_server] message key=value
// Only targets of this server ("zorvan_user_server...") are written.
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
