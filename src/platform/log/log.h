#pragma once
// The process-wide levelled logger: text lines on standard error.
// Seven levels; Fatal writes its line and ends the process with status 1,
// Panic writes its line and ends it with status 2.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plomb::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in
// any case; any other text gives Level::Error.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Writes one line at the level (no level check). Ends the process for Panic
// and Fatal.
void Write(Level level, std::string_view text);
// Flushes buffered output (called before the process ends on purpose).
void Flush();

// Tests capture what the logger writes: every line also goes to the hook
// while one is set. Not for production use.
using Hook = void (*)(Level, std::string_view);
void SetTestHook(Hook hook);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level) && level > Level::Fatal) return;
  Write(level, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Panic, fmt::format(f, std::forward<Args>(args)...));
  __builtin_unreachable();
}
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
  __builtin_unreachable();
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::Error, f, std::forward<Args>(args)...); }
template <typename... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::Warning, f, std::forward<Args>(args)...); }
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::Info, f, std::forward<Args>(args)...); }
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::Debug, f, std::forward<Args>(args)...); }
template <typename... Args>
void Trace(fmt::format_string<Args...> f, Args&&... args) { Logf(Level::Trace, f, std::forward<Args>(args)...); }

}  // namespace plomb::log
