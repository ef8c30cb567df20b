#pragma once
// The statement log: one entry per logged statement on standard output (not
// through the process logger), each opened by "\r\n" and the local date and
// time, then the caller's source position, the duration, the row count and
// the statement without its values (they may hold credentials).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plomb::sql {

// Where a statement was called from, taken as a default argument. It stands
// in for std::source_location, which needs a compiler builtin that clang 14
// (the fuzz targets' compiler) lacks; these two builtins exist in both.
struct CallSite {
  constexpr CallSite(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : file(file), line(line) {}
  const char* file;
  unsigned line;
};

enum class StatementOutcome { kFailed, kSlow, kDone };

// "src/service/dao/dao.cpp:42": the position below the source tree.
std::string CallerPosition(const CallSite& where);

// The entry's text without the "\r\n" and the time stamp. `what` is the
// failure (the whole error chain) for kFailed, the threshold note for kSlow.
std::string FormatStatementEntry(StatementOutcome outcome, std::string_view caller, std::string_view what,
                                 std::chrono::steady_clock::duration took, int64_t rows, std::string_view sql);

// Writes the entry to standard output, stamped, in one piece.
void WriteStatementEntry(std::string_view entry);

}  // namespace plomb::sql
