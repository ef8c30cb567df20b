/*
 * Formats log calls as text lines. FormatKeyValues joins a message with its alternating keys and
 * values, and printfLogger hands that text to a line writer; Info lines are passed on only when
 * the logger was built with log_info set. The shared default logger stamps each line with the
 * local time and writes it to standard error under a lock, and the discard logger writes nothing.
 */
#include "cron/logger.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace plomb::cron {
namespace {

std::string ValueText(const LogValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const Time& t) const { return t.RFC3339(); }
    std::string operator()(const TimeText& t) const { return t.time.String(); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

// Items are taken two at a time, and an odd last item is marked rather than dropped: kv = {"id",
// 3, "x"} gives "msg, id=3%!(EXTRA x)".
std::string FormatKeyValues(std::string_view msg, const KeyValues& kv) {
  std::string out(msg);
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
    out += ", ";
    out += ValueText(kv[i]);
    out += "=";
    out += ValueText(kv[i + 1]);
  }
  if (kv.size() % 2 == 1) out += "%!(EXTRA " + ValueText(kv.back()) + ")";
  return out;
}

// The "error" pair adds two items before the caller's, so the caller's keys and values keep their
// alternation.
void printfLogger::Error(const plomb::Error& err, std::string_view msg, KeyValues kv) {
  KeyValues all;
  all.reserve(kv.size() + 2);
  all.emplace_back(std::string("error"));
  all.emplace_back(err.What());
  for (auto& v : kv) all.push_back(std::move(v));
  logger_(FormatKeyValues(msg, all));
}

void printfLogger::Info(std::string_view msg, KeyValues kv) {
  if (!logInfo_) return;
  logger_(FormatKeyValues(msg, kv));
}

std::shared_ptr<Logger> PrintfLogger(LineWriter writer) {
  return std::make_shared<printfLogger>(std::move(writer), true);
}

std::string DefaultLine(absl::Time now, std::string_view text) {
  const absl::CivilSecond c = absl::ToCivilSecond(now, Location::Local().Zone());
  return fmt::format("cron: {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", c.year(), c.month(), c.day(), c.hour(),
                     c.minute(), c.second(), text);
}

std::shared_ptr<Logger> DefaultLogger() {
  // Both statics are built once and shared by every caller; the mutex keeps lines written from
  // several threads from interleaving.
  static const std::shared_ptr<Logger> logger = PrintfLogger([](const std::string& text) {
    static std::mutex mu;
    std::string line = DefaultLine(absl::Now(), text);
    // Ensures the line ends in exactly one newline, even when the text carries its own.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return logger;
}

std::shared_ptr<Logger> DiscardLogger() {
  static const std::shared_ptr<Logger> logger = PrintfLogger([](const std::string&) {});
  return logger;
}

}  // namespace plomb::cron
