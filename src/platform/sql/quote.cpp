#include "platform/sql/dialect.h"

namespace plomb::sql {

void QuoteIdentifierTo(std::string& out, std::string_view str, char quote) {
  const std::string_view doubled = quote == '`' ? "``" : "\"\"";
  bool under_quoted = false, self_quoted = false;
  int pending = 0, since_dot = 0;
  for (char v : str) {
    if (v == quote) {
      ++pending;
      if (pending == 2) {
        out.append(doubled);
        pending = 0;
      }
    } else if (v == '.') {
      if (pending > 0 || !self_quoted) {
        since_dot = 0;
        under_quoted = false;
        pending = 0;
        out.push_back(quote);
      }
      out.push_back('.');
      continue;
    } else {
      if (since_dot - pending <= 0 && !under_quoted) {
        out.push_back(quote);
        under_quoted = true;
        self_quoted = pending > 0;
        if (self_quoted) --pending;
      }
      for (; pending > 0; --pending) out.append(doubled);
      out.push_back(v);
    }
    ++since_dot;
  }
  if (pending > 0 && !self_quoted) out.append(doubled);
  out.push_back(quote);
}

}  // namespace plomb::sql
