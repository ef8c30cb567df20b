/*
 * Backs the levelled logger with one spdlog logger that writes to standard error. The chosen level
 * and the test hook sit in atomics that are read on each call. Write passes the line to the hook,
 * then to spdlog, and for Fatal or Panic flushes and ends the process.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace plomb::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::atomic<Hook> g_hook{nullptr};

spdlog::logger& Logger() {
  // Built on first use and never destroyed: threads may log while the
  // process ends.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("plomb", sink);
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    // spdlog's own filter lets every line through. Which levels reach Write is decided by Enabled
    // against g_level, and the level shows only as the bracketed name.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string n(name);
  // Lowercased first, so "WARN" and "warn" match alike.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warning;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return Level::Error;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return g_level.load(std::memory_order_relaxed); }
void SetTestHook(Hook hook) { g_hook.store(hook); }

void Flush() { Logger().flush(); }

void Write(Level level, std::string_view text) {
  if (Hook h = g_hook.load()) h(level, text);
  Logger().log(spdlog::level::info, "[{}] {}", LevelName(level), text);
  if (level == Level::Fatal) {
    Flush();
    // _exit skips exit handlers and static destructors, so nothing else would flush the line;
    // hence Flush first.
    _exit(1);
  }
  if (level == Level::Panic) {
    Flush();
    _exit(2);
  }
}

}  // namespace plomb::log
