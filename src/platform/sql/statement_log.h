#pragma once
// The statement log: one entry per logged statement on standard output (not
// through the process logger), each opened by "\r\n" and the local date and
// time, then the caller's source position, the duration, the row count and
// the statement without its values (they may hold credentials).

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace plomb::sql {

enum class StatementOutcome { kFailed, kSlow, kDone };

// "src/service/dao/dao.cpp:42": the position below the source tree.
std::string CallerPosition(const std::source_location& where);

// The entry's text without the "\r\n" and the time stamp. `what` is the
// failure (the whole error chain) for kFailed, the threshold note for kSlow.
std::string FormatStatementEntry(StatementOutcome outcome, std::string_view caller, std::string_view what,
                                 std::chrono::steady_clock::duration took, int64_t rows, std::string_view sql);

// Writes the entry to standard output, stamped, in one piece.
void WriteStatementEntry(std::string_view entry);

}  // namespace plomb::sql
