#include "platform/sql/statement_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace plomb::sql {

std::string CallerPosition(const CallSite& where) {
  std::string_view file = where.file;
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  return fmt::format("{}:{}", file, where.line);
}

std::string FormatStatementEntry(StatementOutcome outcome, std::string_view caller, std::string_view what,
                                 std::chrono::steady_clock::duration took, int64_t rows, std::string_view sql) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  switch (outcome) {
    case StatementOutcome::kFailed:
      return fmt::format("\33[31;1m{} \33[35;1m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}", caller, what,
                         ms, rows, sql);
    case StatementOutcome::kSlow:
      return fmt::format("\33[32m{} \33[33m{}\n\33[0m\33[31;1m[{:.3f}ms] \33[33m[rows:{}]\33[35m {}\33[0m", caller,
                         what, ms, rows, sql);
    case StatementOutcome::kDone:
      break;
  }
  return fmt::format("\33[32m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}", caller, ms, rows, sql);
}

void WriteStatementEntry(std::string_view entry) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("\r\n{} {}\n", std::string_view(stamp, n), entry);
  static std::mutex mu;  // entries of concurrent statements never interleave
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace plomb::sql
