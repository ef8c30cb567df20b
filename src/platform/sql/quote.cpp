#include "platform/sql/dialect.h"

namespace plomb::sql {

namespace {
constexpr size_t kNone = std::string_view::npos;
}  // namespace

Status QuoteIdentifierTo(std::string& out, std::string_view name, char quote) {
  const size_t start = out.size();
  // Nothing of a refused name reaches the statement, so the caller can never
  // run half of it.
  auto refuse = [&](std::string_view why) -> Status {
    out.resize(start);
    return Failf("refused identifier \"{}\": {}", name, why);
  };
  if (name.find('\0') != kNone) return refuse("it holds a NUL byte");
  size_t i = 0;
  for (;;) {
    out.push_back(quote);
    const size_t first = out.size();
    if (i < name.size() && name[i] == quote) {
      // A part that comes quoted ends at its one closing quote; a quote
      // inside it comes doubled.
      bool closed = false;
      for (++i; i < name.size() && !closed; ++i) {
        if (name[i] != quote) {
          out.push_back(name[i]);
        } else if (i + 1 < name.size() && name[i + 1] == quote) {
          out.append(2, quote);
          ++i;
        } else {
          closed = true;
        }
      }
      if (!closed) return refuse("a quoted part is not closed");
      if (i < name.size() && name[i] != '.') return refuse("text follows a quoted part");
    } else {
      for (; i < name.size() && name[i] != '.'; ++i) {
        if (name[i] == quote) out.push_back(quote);
        out.push_back(name[i]);
      }
    }
    if (out.size() == first) return refuse("a part is empty");
    out.push_back(quote);
    if (i == name.size()) return Ok();
    out.push_back('.');
    ++i;
  }
}

}  // namespace plomb::sql
