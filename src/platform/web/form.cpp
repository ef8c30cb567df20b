/*
 * Reads form bodies into ordered name and value pairs. URL-encoded bodies are split at '&' and
 * each name and value is unescaped. Multipart bodies are cut at the boundary taken from the
 * Content-Type parameters. In each part only the Content-Disposition header is read: a part that
 * has a name and no filename becomes a field. Trim, EqualFold and Parameter are the shared
 * header-parsing helpers.
 */
#include "platform/web/form.h"

#include "platform/web/static_files.h"

namespace plomb::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares ASCII letters without regard to case; strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// '+' becomes a blank before percent decoding, so an escaped "%2B" stays '+': "a+b%2B" gives "a
// b+".
bool FormUnescape(std::string_view in, std::string& out) {
  std::string plus(in);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  return PercentDecode(plus, out);
}

// The value of the parameter name in "type; a=1; name=\"x\"", quoted or
// not; found tells whether it was there.
std::string Parameter(std::string_view header, std::string_view name, bool& found) {
  found = false;
  std::size_t pos = header.find(';');
  // Visits each ';'-separated parameter in turn and stops at the first one that has no '='. A
  // quoted value takes a backslash as escaping the next character: name="f\"x" gives f"x.
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = Trim(rest.substr(0, eq));
    rest = rest.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string value;
    std::size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      used = i + 1;
    } else {
      std::size_t end = rest.find(';');
      value = std::string(Trim(rest.substr(0, end)));
      used = end == std::string_view::npos ? rest.size() : end;
    }
    if (EqualFold(key, name)) {
      found = true;
      return value;
    }
    // The search for the next ';' starts after the value, so a ';' inside quotes is skipped. pos
    // is then turned back into an offset in header, because rest is a subview of it.
    std::size_t next = used < rest.size() ? rest.find(';', used) : std::string_view::npos;
    if (next == std::string_view::npos) return {};
    pos = static_cast<std::size_t>(rest.data() + next - header.data());
  }
  return {};
}

}  // namespace

// A piece without '=' passes the whole piece as the name and leaves the value empty: "a=1&&b"
// gives (a,1),(b,""). One bad escape fails the whole body.
Result<FormFields> ParseURLEncodedForm(std::string_view body) {
  FormFields out;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name, value;
    if (!FormUnescape(piece.substr(0, eq), name) ||
        (eq != std::string_view::npos && !FormUnescape(piece.substr(eq + 1), value))) {
      return Fail("invalid form body: malformed escape");
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<FormFields> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  bool found = false;
  std::string boundary = Parameter(content_type, "boundary", found);
  // The boundary must be present and between 1 and 200 characters long.
  if (!found || boundary.empty() || boundary.size() > 200) return Fail("invalid multipart form: no boundary");
  const std::string delimiter = "--" + boundary;

  // The first delimiter may follow a preamble; each later one starts a line.
  std::size_t pos = body.substr(0, delimiter.size()) == delimiter ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string_view::npos) return Fail("invalid multipart form: no part");
  // Skips the CRLF so that pos lands on the delimiter itself.
  if (pos != 0) pos += 2;
  FormFields out;
  for (;;) {
    pos += delimiter.size();
    // A delimiter followed by "--" closes the body; anything after it is ignored.
    if (body.substr(pos, 2) == "--") return out;  // the closing delimiter
    std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return Fail("invalid multipart form: unfinished part");
    std::size_t head_end = body.find("\r\n\r\n", line_end);
    std::size_t content = head_end == std::string_view::npos ? head_end : head_end + 4;
    // A part with no headers has its blank line right after the delimiter line, so the header
    // block is empty.
    if (body.substr(line_end, 4) == "\r\n\r\n") {
      head_end = line_end;
      content = line_end + 4;
    }
    if (head_end == std::string_view::npos) return Fail("invalid multipart form: unfinished part header");
    std::size_t next = body.find("\r\n" + delimiter, content);
    if (next == std::string_view::npos) return Fail("invalid multipart form: unfinished part");

    std::string_view headers = body.substr(line_end + 2, head_end > line_end ? head_end - line_end - 2 : 0);
    std::string name;
    bool named = false, file = false;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      // Headers other than Content-Disposition, such as a part's Content-Type, are ignored.
      if (colon == std::string_view::npos || !EqualFold(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view value = Trim(line.substr(colon + 1));
      name = Parameter(value, "name", named);
      Parameter(value, "filename", file);
    }
    // The content ends just before the CRLF that precedes the next delimiter. Repeated names are
    // all kept, in order.
    if (named && !file) out.emplace_back(std::move(name), std::string(body.substr(content, next - content)));
    // Steps over the CRLF onto the next delimiter, where the loop adds its length.
    pos = next + 2;
  }
}

}  // namespace plomb::web
