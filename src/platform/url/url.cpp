#include "platform/url/url.h"

#include <cctype>

#include <fmt/format.h>

namespace plomb::url {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return Failf("invalid URL escape \"{}\"", s.substr(i, 3));
    int hi = HexVal(s[i + 1]);
    int lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return Failf("invalid URL escape \"{}\"", s.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

tl::unexpected<Error> ParseError(std::string_view raw, std::string_view why) {
  return Fail(fmt::format("parse \"{}\": {}", Redact(raw), why));
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return ParseError(raw, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return ParseError(raw, frag.error().What());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-", ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      for (char c : info) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
          return ParseError(raw, "net/url: invalid userinfo");
        }
      }
      std::string_view user = info;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        auto pw = Unescape(info.substr(colon + 1));
        if (!pw) return ParseError(raw, "invalid userinfo");
        u.password = *pw;
      }
      auto du = Unescape(user);
      if (!du) return ParseError(raw, "invalid userinfo");
      u.user = *du;
    }
    // Host: an IPv6 literal in brackets, or a name; then an optional port of digits.
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return ParseError(raw, fmt::format("invalid port \"{}\" after host", after));
        port = after.substr(1);
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (authority.find(':') != colon) return ParseError(raw, fmt::format("invalid port \"{}\" after host", authority.substr(authority.find(':'))));
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return ParseError(raw, fmt::format("invalid port \":{}\" after host", port));
      }
    }
    for (char c : authority) {
      if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`') {
        return ParseError(raw, fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
      }
    }
    u.host.assign(authority);
  }
  auto path = Unescape(rest);
  if (!path) return ParseError(raw, path.error().What());
  u.path = *path;
  return u;
}

std::string Redact(std::string_view text) {
  // Every authority ("//user:password@host", after a scheme, at the start or
  // after a blank): the password becomes ***.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t search = 0;
  while (search < text.size()) {
    size_t sep = text.find("//", search);
    if (sep == std::string_view::npos) break;
    if (sep > 0) {
      char before = text[sep - 1];
      if (before != ':' && before != ' ' && before != '\t' && before != '\n' && before != '"' && before != '=') {
        search = sep + 2;
        continue;
      }
    }
    size_t auth_start = sep + 2;
    size_t auth_end = auth_start;
    while (auth_end < text.size() && text[auth_end] != '/' && text[auth_end] != ' ' && text[auth_end] != '\t' &&
           text[auth_end] != '\n' && text[auth_end] != '?' && text[auth_end] != '#' && text[auth_end] != '"') {
      ++auth_end;
    }
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    out.append(text.substr(pos, auth_start - pos));
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = auth_end;
    search = auth_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace plomb::url
