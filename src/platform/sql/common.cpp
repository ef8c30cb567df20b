/*
 * Provides time helpers for SQL values, typed reads of row cells, the callback form of
 * Conn::QueryRows, and the deadline and stop checks of Context. Timestamps round to whole seconds,
 * and local date-time text converts both ways using the process's time zone via localtime_r. A row
 * cell is an optional string whose empty state means SQL NULL; Row and RowView share one integer
 * parser. Context is a value type: WithTimeout and WithStop return changed copies, and Done and
 * Err check the stop token before the deadline.
 */
#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/sql/sql.h"

namespace plomb::sql {

// Rounds half up after moving a negative remainder into [0, 1 s). Examples: 1.5 s gives 2, and
// -1.5 s gives s = -2 with rem = 0.5 s, which rounds to -1.
Timestamp RoundToSecond(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) { rem += 1'000'000'000; --s; }
  if (rem >= 500'000'000) ++s;
  return Timestamp{s};
}

// Uses the process's local zone. The 19-character result fits in buf; if strftime fails, n is 0
// and the result is "".
std::string FormatLocal(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// A 'T' is also accepted between the date and the time, and anything from a '.' onward is ignored.
// The range checks below do not compare the day against the length of the month.
Result<int64_t> ParseLocal(std::string_view text) {
  // "YYYY-mm-dd HH:MM:SS", optionally followed by fractional seconds (dropped).
  int v[6] = {0, 0, 0, 0, 0, 0};
  const char* p = text.data();
  const char* end = p + text.size();
  const char seps[6] = {'-', '-', ' ', ':', ':', '\0'};
  for (int i = 0; i < 6; ++i) {
    auto [q, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || q == p) return Failf("invalid date-time \"{}\"", text);
    p = q;
    if (i < 5) {
      if (p == end || (*p != seps[i] && !(i == 2 && *p == 'T'))) return Failf("invalid date-time \"{}\"", text);
      ++p;
    }
  }
  if (p != end && *p != '.') return Failf("invalid date-time \"{}\"", text);
  // Local fields to Unix seconds without mktime (which rereads the zone file
  // on every call): the fields as if UTC, then corrected by the zone offset.
  auto days_from_civil = [](int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  // A seconds value of 60 is allowed, for a leap second.
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
    return Failf("invalid date-time \"{}\"", text);
  const int64_t as_utc = days_from_civil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2])) * 86400 +
                         v[3] * 3600 + v[4] * 60 + v[5];
  auto offset_at = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<int64_t>(tm.tm_gmtoff);
  };
  // The first guess uses the zone offset at the wall time read as UTC. If a daylight-saving change
  // lies between that guess and the result, the offset at the result is used instead. Example: in
  // a +3600 zone with no change nearby, t = as_utc - 3600.
  const int64_t off1 = offset_at(as_utc);
  int64_t t = as_utc - off1;
  const int64_t off2 = offset_at(t);
  if (off2 != off1) t = as_utc - off2;
  return t;
}

// A NULL cell returns a reference to a static empty string, which stays valid for the life of the
// program. at() throws for an index past the end.
const std::string& Row::Text(size_t i) const {
  static const std::string empty;
  const auto& c = cols_.at(i);
  return c ? *c : empty;
}

namespace {
// The whole cell must parse, so "", " 5" and "5x" are errors rather than 0.
Result<int64_t> IntCell(size_t i, std::string_view c) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
  if (ec != std::errc() || p != c.data() + c.size()) return Failf("column {}: \"{}\" is not an integer", i, c);
  return v;
}
}  // namespace

// NULL reads as 0 here, whereas NotNullInt returns an error for it.
Result<int64_t> Row::Int(size_t i) const {
  const auto& c = cols_.at(i);
  if (!c) return 0;
  return IntCell(i, *c);
}

Result<int64_t> RowView::Int(size_t i) const {
  if (IsNull(i)) return 0;
  return IntCell(i, cells_[i]);
}

// Fetches every row through Query first, then calls row once per row. Each view points into rows,
// so it is valid only during that callback. A row shorter than the column list is shown with only
// its own cells. Returns the number of rows.
Result<int64_t> Conn::QueryRows(std::string_view sql, std::span<const Value> args, Cache cache, RowFn row) {
  auto rows = Query(sql, args, cache);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string_view> names(rows->columns.begin(), rows->columns.end());
  std::vector<std::string_view> cells(names.size());
  for (Row& r : rows->rows) {
    for (size_t i = 0; i < cells.size() && i < r.size(); ++i)
      cells[i] = r.IsNull(i) ? std::string_view() : std::string_view(*r.cols()[i]);
    row(RowView(names, std::span(cells).first(std::min(cells.size(), r.size()))));
  }
  return static_cast<int64_t>(rows->rows.size());
}

Result<std::string> Row::NotNullText(size_t i) const {
  const auto& c = cols_.at(i);
  if (!c) return Failf("column {} is NULL", i);
  return *c;
}

Result<int64_t> Row::NotNullInt(size_t i) const {
  if (!cols_.at(i)) return Failf("column {} is NULL", i);
  return Int(i);
}

// Only the exact lower-case spellings are accepted, so "TRUE" is an error, while NULL reads as
// false.
Result<bool> Row::Bool(size_t i) const {
  const auto& c = cols_.at(i);
  if (!c) return false;
  if (*c == "t" || *c == "true" || *c == "1") return true;
  if (*c == "f" || *c == "false" || *c == "0") return false;
  return Failf("column {}: \"{}\" is not a truth value", i, *c);
}

// Keeps whichever deadline is earlier: with 1 s already left, WithTimeout(5 s) still leaves 1 s.
Context Context::WithTimeout(std::chrono::steady_clock::duration d) const {
  Context c = *this;
  auto dl = std::chrono::steady_clock::now() + d;
  if (!c.deadline_ || dl < *c.deadline_) c.deadline_ = dl;
  return c;
}

// Replaces any earlier token instead of combining the two.
Context Context::WithStop(std::stop_token token) const {
  Context c = *this;
  c.stop_ = std::move(token);
  return c;
}

bool Context::Done() const {
  if (stop_.stop_requested()) return true;
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

Status Context::Err() const {
  if (stop_.stop_requested()) return Fail("context canceled");
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Fail("context deadline exceeded");
  return Ok();
}

}  // namespace plomb::sql
