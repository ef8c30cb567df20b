#pragma once
// The scheduler's logger: a message followed by key/value pairs, written as
// one line "msg, key=value, key=value". The default logger writes each line
// to standard error as "cron: 2024/05/01 08:00:00 <text>" (local time).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cron/time.h"
#include "platform/base/error.h"

namespace plomb::cron {

// A time value that prints in its text form (2024-05-01 08:00:00 +0800 CST)
// rather than as RFC 3339.
struct TimeText {
  Time time;
};

// One key or value of a key/value list. Time values print as RFC 3339
// without fraction; TimeText in the time's text form.
using LogValue = std::variant<std::string, std::int64_t, Time, TimeText>;
// Keys and values alternate.
using KeyValues = std::vector<LogValue>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Always written; the pair "error" with the error's text comes first.
  virtual void Error(const plomb::Error& err, std::string_view msg, KeyValues kv = {}) = 0;
  virtual void Info(std::string_view msg, KeyValues kv = {}) = 0;
};

// Writes one formatted text as one line.
using LineWriter = std::function<void(const std::string& text)>;

class printfLogger : public Logger {
 public:
  printfLogger(LineWriter logger, bool log_info) : logger_(std::move(logger)), logInfo_(log_info) {}
  void Error(const plomb::Error& err, std::string_view msg, KeyValues kv = {}) override;
  void Info(std::string_view msg, KeyValues kv = {}) override;

 private:
  LineWriter logger_;
  bool logInfo_;
};

// A logger over a line writer that also writes Info lines.
std::shared_ptr<Logger> PrintfLogger(LineWriter writer);
// "cron: " lines on standard error; the logger of every new scheduler.
std::shared_ptr<Logger> DefaultLogger();
// Writes nowhere.
std::shared_ptr<Logger> DiscardLogger();

// The text of one log call: "msg" then ", key=value" per pair.
std::string FormatKeyValues(std::string_view msg, const KeyValues& kv);
// One line of the default logger for the given instant (without newline).
std::string DefaultLine(absl::Time now, std::string_view text);

}  // namespace plomb::cron
