/*
 * Turns values into JSON text and turns JSON or form input back into values. Writer appends
 * escaped strings, numbers and RFC 3339 times to a caller's string. Time holds Unix seconds,
 * nanoseconds and a zone offset, and converts to and from RFC 3339 text with a proleptic Gregorian
 * calendar. Reading parses a body with nlohmann::json and hands the tree to a root function, which
 * walks it with the detail helpers. The helpers note a mismatch in a ReadCtx, and MakeError turns
 * its path and kinds into one message. With ReadCtx::form set, string values are also read as
 * bools, numbers and one-element arrays.
 */
#include "platform/json/json.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/base/utf8.h"

namespace plomb::json {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Every byte that does not start a valid sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view s) {
  // Each invalid byte grows by two when replaced, so the extra 16 only covers a few of them before
  // the string reallocates.
  std::string out;
  out.reserve(s.size() + 16);
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    std::size_t n = utf8::SeqLen(p, end);
    // One replacement per bad byte, after which scanning resumes at the next byte: "a\xC3("
    // becomes "a", U+FFFD, "(", because '(' is no continuation byte.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// 0: copied as is; 1: escaped; 2: start of a multi-byte sequence.
constexpr std::array<unsigned char, 256> MakeClass() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}
constexpr std::array<unsigned char, 256> kClass = MakeClass();
constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(buf, 6);
}

// ---------------------------------------------------------------------------
// Calendar (proleptic Gregorian), after H. Hinnant's days_from_civil.

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day is the last day of its year. With that shift,
  // 1970-01-01 comes out as 0: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468=0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // 146097 is the number of days in 400 Gregorian years. Shifting negative z down before dividing
  // makes the division floor, so days before the epoch land in the right era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, or kDays is indexed out of range.
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so FloorDiv(-1, 86400) would be 0 without this step; it
  // makes it -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t LocalOffset(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Falls back to UTC when the local time cannot be worked out. tm_gmtoff is the zone's offset
  // east of UTC in seconds.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// v must be 0 to 99; a larger value gives characters that are not digits.
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Appends the RFC 3339 text; false when the year has no four-digit form.
bool AppendTime(std::string& out, const Time& t) {
  // Date and clock fields are shown in the time's own offset. FloorDiv keeps secs within [0,
  // 86400): Unix -1 with offset 0 gives days=-1, secs=86399, which is 1969-12-31T23:59:59Z.
  std::int64_t local = t.Unix() + t.OffsetSeconds();
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return false;
  Put2(out, static_cast<unsigned>(y / 100));
  Put2(out, static_cast<unsigned>(y % 100));
  out.push_back('-');
  Put2(out, m);
  out.push_back('-');
  Put2(out, d);
  out.push_back('T');
  Put2(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(secs % 60));
  if (std::int32_t ns = t.Nanos(); ns != 0) {
    char buf[10];
    buf[0] = '.';
    // Writes nine digits with leading zeros, then drops trailing zeros: 500000000 becomes ".5",
    // and 1 becomes ".000000001".
    for (int i = 9; i >= 1; --i) {
      buf[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 10;
    while (buf[len - 1] == '0') --len;
    out.append(buf, static_cast<std::size_t>(len));
  }
  std::int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // Seconds below a whole minute are dropped: -19800 gives "-05:30".
    unsigned a = static_cast<unsigned>(off < 0 ? -off : off) / 60;
    Put2(out, a / 60);
    out.push_back(':');
    Put2(out, a % 60);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading helpers.

std::string FoundKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
      return "number " + std::to_string(j.get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
      return "number " + std::to_string(j.get_ref<const nlohmann::json::number_unsigned_t&>());
    case nlohmann::json::value_t::number_float: {
      char buf[40];
      auto r = std::to_chars(buf, buf + sizeof buf, j.get_ref<const nlohmann::json::number_float_t&>());
      return "number " + std::string(buf, r.ptr);
    }
    default: return "value";
  }
}

bool TypeError(const nlohmann::json& j, const char* type, detail::ReadCtx& c) {
  // Always returns false, so callers can write "ok || TypeError(...)" and get the kinds recorded
  // on the failing path.
  c.found = FoundKind(j);
  c.type = type;
  return false;
}

// The parser's text without its "[json.exception...] " tag.
std::string ParserMessage(const std::exception& e) {
  std::string_view w = e.what();
  // Strips the exception's bracketed tag, such as "[json.exception.parse_error.101] ", when the
  // text starts with '['; other texts are kept whole.
  if (auto p = w.find("] "); !w.empty() && w.front() == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
  return std::string(w);
}

// Parses a document; bodies with invalid UTF-8 have those bytes read as
// U+FFFD rather than being refused.
Result<nlohmann::json> ParseDocument(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // A body that is valid UTF-8 failed for some other reason, so sanitizing would not help; only
    // bodies with bad bytes get the second parse.
    if (utf8::Valid(body)) return Fail("json: " + ParserMessage(e));
  }
  std::string clean = SanitizeUtf8(body);
  try {
    return nlohmann::json::parse(clean.begin(), clean.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: " + ParserMessage(e));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

void Writer::Int(std::int64_t v) {
  Sep();
  // 24 bytes hold the longest 64-bit value: a sign and 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

namespace {
// Shortest form that reads back: fixed for 1e-6 <= |v| < 1e21, else
// exponent form with at least one exponent digit (1e-7, 1e+21).
template <typename F>
void AppendNumber(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (v == 0) {
    // Negative zero too: a reader takes "-0" for the integer 0, so "0" is
    // what reads back.
    out.push_back('0');
    return;
  }
  char buf[64];
  F a = std::fabs(v);
  // Shortest round-trip digits in either form: 0.1f goes through the float overload and prints
  // "0.1", not the digits of its double widening.
  bool exp = a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // to_chars pads negative exponents to two digits; this turns "1e-07" into "1e-7". "1e+21" keeps
  // its sign, and a three-digit exponent such as "1e-300" does not match the test.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}
}  // namespace

void Writer::Double(double v) {
  Sep();
  AppendNumber(out_, v);
}

void Writer::Float(float v) {
  Sep();
  AppendNumber(out_, v);
}

void Writer::String(std::string_view v) {
  Sep();
  Escaped(v);
}

void Writer::Key(std::string_view key) {
  Sep();
  Escaped(key);
  out_.push_back(':');
  // The value that follows belongs to this key, so no comma goes before it.
  comma_ = false;
}

void Writer::Escaped(std::string_view s) {
  std::string& out = out_;
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  // Bytes that need no escape are gathered in a run and copied in one append; each escape first
  // flushes the run, and run then starts after the escaped bytes.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    unsigned char c = *p;
    unsigned char k = kClass[c];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      std::size_t n = utf8::SeqLen(p, end);
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush();
        AppendU(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
        run = p;
      } else if (n != 0) {
        p += n;
      } else {
        // Each byte that starts no valid sequence becomes the escaped U+FFFD, so the output is
        // always valid UTF-8.
        flush();
        out.append("\\ufffd", 6);
        ++p;
        run = p;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: AppendU(out, c); break;
    }
    ++p;
    run = p;
  }
  flush();
  out.push_back('"');
}

// Writes s as one quoted, escaped JSON string into a fresh buffer.
std::string Quote(std::string_view s) {
  std::string out;
  Writer w(out);
  w.String(s);
  return out;
}

// ---------------------------------------------------------------------------
// Time

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  // Takes the local zone's offset at that instant, so times on either side of a daylight-saving
  // change get different offsets.
  return FromUnixOffset(seconds, nanos, LocalOffset(seconds));
}

Time Time::FromUnixUTC(std::int64_t seconds, std::int32_t nanos) { return FromUnixOffset(seconds, nanos, 0); }

Time Time::FromUnixOffset(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time t;
  // Keep nanos within [0, 1e9).
  seconds += FloorDiv(nanos, 1000000000);
  nanos = static_cast<std::int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Floor division splits the nanoseconds, so a clock before 1970 still yields nanos in [0, 1e9).
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<std::int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

// Empty when the year is outside 0 to 9999.
std::string Time::Format() const {
  std::string out;
  if (!AppendTime(out, *this)) return {};
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse \"" + std::string(s) + "\" as an RFC 3339 time"); };
  std::size_t i = 0;
  auto digits = [&](std::size_t n, unsigned& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  unsigned y, mo, d, h, mi, sec;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') ||
      !digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, sec))
    return bad();
  // Day checks use the real month length, so 2001-02-29 fails and 2000-02-29 passes. A seconds
  // value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return bad();
  std::int32_t nanos = 0;
  if (lit('.')) {
    std::size_t start = i;
    // The first fraction digit is worth 1e8 ns, so ".25" gives 250000000. Digits after the ninth
    // add nothing, because scale has reached 0.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  std::int32_t offset = 0;
  if (!lit('Z')) {
    bool neg;
    if (lit('+')) neg = false;
    else if (lit('-')) neg = true;
    else return bad();
    unsigned oh, om;
    // Only the "+hh:mm" and "-hh:mm" forms are read; an offset east of UTC is positive.
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60) * (neg ? -1 : 1);
  }
  if (i != s.size()) return bad();
  // The fields are local time, so the offset is taken away: "2000-01-01T05:30:00+05:30" gives
  // local=946704600, then 946704600-19800=946684800.
  std::int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  return FromUnixOffset(local - offset, nanos, offset);
}

void Codec<Time>::Write(Writer& w, const Time& t) {
  std::string& out = w.Out();
  w.Raw("\"");
  // mark points at the opening quote, so a time that cannot be written cuts back to just before it
  // and writes null instead.
  std::size_t mark = out.size() - 1;
  if (AppendTime(out, t)) {
    out.push_back('"');
  } else {
    // Outside years 0 to 9999 there is no RFC 3339 form.
    out.resize(mark);
    out.append("null");
  }
}

Status Codec<Time>::Read(const nlohmann::json& j, Time& t) {
  // A null leaves t as it was and succeeds.
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail("cannot unmarshal " + FoundKind(j) + " into a time");
  return ReadString(j.get_ref<const std::string&>(), t);
}

Status Codec<Time>::ReadString(std::string_view text, Time& t) {
  auto r = Time::Parse(text);
  if (!r) return Fail(r.error());
  t = *r;
  return Ok();
}

// ---------------------------------------------------------------------------
// Reading

namespace detail {

Error MakeError(const ReadCtx& c) {
  std::string path;
  // path holds the innermost part first, so it is read backwards. Parts that start with '[' are
  // joined without a dot: {"[2]","items","order"} becomes order.items[2].
  for (auto it = c.path.rbegin(); it != c.path.rend(); ++it) {
    if (!path.empty() && (*it)[0] != '[') path.push_back('.');
    path += *it;
  }
  std::string msg = "json: ";
  // A message set on the context wins over the found-kind and type wording.
  if (!c.message.empty()) {
    if (!path.empty()) msg += "field \"" + path + "\": ";
    msg += c.message;
  } else {
    msg += "cannot unmarshal " + c.found + " into ";
    msg += path.empty() ? std::string("value") : "field \"" + path + "\"";
    msg += " of type ";
    msg += c.type;
  }
  return Error(std::move(msg));
}

bool IsNull(const nlohmann::json& j) { return j.is_null(); }

bool SetBool(const Scalar& s, bool& v) {
  if (s.kind == Scalar::Kind::kBool) v = s.b;
  // Null is accepted and leaves v unchanged; every other kind fails.
  return s.kind == Scalar::Kind::kBool || s.kind == Scalar::Kind::kNull;
}

bool SetSigned(const Scalar& s, std::int64_t& v, std::int64_t min, std::int64_t max) {
  switch (s.kind) {
    case Scalar::Kind::kNull: return true;
    case Scalar::Kind::kInt:
      if (s.i < min || s.i > max) return false;
      v = s.i;
      return true;
    case Scalar::Kind::kUint:
      // A uint can only be too large, so only max is checked. A float, even 5.0, is no integer and
      // fails.
      if (s.u > static_cast<std::uint64_t>(max)) return false;
      v = static_cast<std::int64_t>(s.u);
      return true;
    default: return false;
  }
}

bool SetUnsigned(const Scalar& s, std::uint64_t& v, std::uint64_t max) {
  switch (s.kind) {
    case Scalar::Kind::kNull: return true;
    case Scalar::Kind::kInt:
      // Negative values fail before the cast, which would otherwise wrap them to huge unsigned
      // values.
      if (s.i < 0 || static_cast<std::uint64_t>(s.i) > max) return false;
      v = static_cast<std::uint64_t>(s.i);
      return true;
    case Scalar::Kind::kUint:
      if (s.u > max) return false;
      v = s.u;
      return true;
    default: return false;
  }
}

bool SetDouble(const Scalar& s, double& v) {
  switch (s.kind) {
    case Scalar::Kind::kNull: return true;
    // Integers widen to double, and those beyond 2^53 may lose their low digits.
    case Scalar::Kind::kInt: v = static_cast<double>(s.i); return true;
    case Scalar::Kind::kUint: v = static_cast<double>(s.u); return true;
    case Scalar::Kind::kFloat: v = s.d; return true;
    default: return false;
  }
}

bool SetString(const Scalar& s, std::string& v) {
  if (s.kind == Scalar::Kind::kString) v.assign(s.s);
  return s.kind == Scalar::Kind::kString || s.kind == Scalar::Kind::kNull;
}

namespace {

// The document's node as a scalar; false for an array or an object.
bool ScalarOf(const nlohmann::json& j, Scalar& s) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: s.kind = Scalar::Kind::kNull; return true;
    case nlohmann::json::value_t::boolean:
      s.kind = Scalar::Kind::kBool;
      s.b = j.get_ref<const nlohmann::json::boolean_t&>();
      return true;
    case nlohmann::json::value_t::number_integer:
      s.kind = Scalar::Kind::kInt;
      s.i = j.get_ref<const nlohmann::json::number_integer_t&>();
      return true;
    case nlohmann::json::value_t::number_unsigned:
      s.kind = Scalar::Kind::kUint;
      s.u = j.get_ref<const nlohmann::json::number_unsigned_t&>();
      return true;
    case nlohmann::json::value_t::number_float:
      s.kind = Scalar::Kind::kFloat;
      s.d = j.get_ref<const nlohmann::json::number_float_t&>();
      return true;
    case nlohmann::json::value_t::string:
      s.kind = Scalar::Kind::kString;
      s.s = j.get_ref<const std::string&>();
      return true;
    default: return false;
  }
}

// A form's text for a bool member: true when set, false when not a bool.
bool FormBool(const std::string& t, bool& v) {
  // The text must match one of these spellings exactly; "yes" or " true" is a type error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "on", "ON", "On"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "off", "OFF", "Off"};
  for (auto k : kTrue)
    if (t == k) return v = true, true;
  for (auto k : kFalse)
    if (t == k) return v = false, true;
  return false;
}

// A form's text as the JSON number it spells, or nullopt.
std::optional<nlohmann::json> FormNumber(const std::string& t) {
  if (t.empty()) return std::nullopt;
  // Digits only are read as uint64 with no fallback. "18446744073709551616" is out of range and
  // gives nullopt, not a double.
  if (t.find_first_not_of("0123456789") == std::string::npos) {
    std::uint64_t u = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), u);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return nlohmann::json(u);
    return std::nullopt;
  }
  if (t[0] == '-' && t.size() > 1 && t.find_first_not_of("0123456789", 1) == std::string::npos) {
    std::int64_t i = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), i);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return nlohmann::json(i);
    return std::nullopt;
  }
  double d = 0;
  // Anything else must be a whole finite double: "1e5" is read, while "inf", "nan" and "+5" are
  // refused.
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(d)) return nlohmann::json(d);
  return std::nullopt;
}

// A form's text given to a number member: false after a type error; n
// stays empty for an empty text, which leaves the member as it was.
bool FormNumberText(const nlohmann::json& j, const char* type, ReadCtx& c, std::optional<nlohmann::json>& n) {
  const auto& t = j.get_ref<const std::string&>();
  // An empty form field counts as not given, not as zero.
  if (t.empty()) return true;
  n = FormNumber(t);
  return n.has_value() || TypeError(j, type, c);
}

}  // namespace

bool ReadBool(const nlohmann::json& j, bool& v, ReadCtx& c) {
  if (c.form && j.is_string()) {
    const auto& t = j.get_ref<const std::string&>();
    return t.empty() || FormBool(t, v) || TypeError(j, "bool", c);
  }
  Scalar s;
  return (ScalarOf(j, s) && SetBool(s, v)) || TypeError(j, "bool", c);
}

bool ReadSigned(const nlohmann::json& j, std::int64_t& v, std::int64_t min, std::int64_t max, const char* type,
                ReadCtx& c) {
  if (c.form && j.is_string()) {
    std::optional<nlohmann::json> n;
    if (!FormNumberText(j, type, c, n)) return false;
    // A throwaway context lets the outer TypeError report the original string. "300" for an int8
    // fails as found string, not as number 300.
    ReadCtx inner;
    return !n || ReadSigned(*n, v, min, max, type, inner) || TypeError(j, type, c);
  }
  Scalar s;
  return (ScalarOf(j, s) && SetSigned(s, v, min, max)) || TypeError(j, type, c);
}

bool ReadUnsigned(const nlohmann::json& j, std::uint64_t& v, std::uint64_t max, const char* type, ReadCtx& c) {
  if (c.form && j.is_string()) {
    std::optional<nlohmann::json> n;
    if (!FormNumberText(j, type, c, n)) return false;
    ReadCtx inner;
    return !n || ReadUnsigned(*n, v, max, type, inner) || TypeError(j, type, c);
  }
  Scalar s;
  return (ScalarOf(j, s) && SetUnsigned(s, v, max)) || TypeError(j, type, c);
}

bool ReadDouble(const nlohmann::json& j, double& v, ReadCtx& c) {
  if (c.form && j.is_string()) {
    std::optional<nlohmann::json> n;
    if (!FormNumberText(j, "number", c, n)) return false;
    // Any finite number text is taken as is; this path has no range check.
    if (n) v = n->get<double>();
    return true;
  }
  Scalar s;
  return (ScalarOf(j, s) && SetDouble(s, v)) || TypeError(j, "number", c);
}

bool ReadString(const nlohmann::json& j, std::string& v, ReadCtx& c) {
  // Form values are already strings, so no form case is needed here.
  Scalar s;
  return (ScalarOf(j, s) && SetString(s, v)) || TypeError(j, "string", c);
}

bool ArraySize(const nlohmann::json& j, std::size_t& n, const char* type, ReadCtx& c) {
  if (c.form && j.is_string()) {
    // A single form value counts as a one-element array, and ArrayAt returns the value itself for
    // index 0.
    n = 1;
    return true;
  }
  if (!j.is_array()) return TypeError(j, type, c);
  n = j.size();
  return true;
}

// A value that is no array stands for itself (a form's single value).
const nlohmann::json& ArrayAt(const nlohmann::json& j, std::size_t i) { return j.is_array() ? j[i] : j; }

bool CheckObject(const nlohmann::json& j, const char* type, ReadCtx& c) {
  return j.is_object() || TypeError(j, type, c);
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  // An exact key match wins. Otherwise the first key, in the map's order, for which EqualFoldAscii
  // holds is used.
  const auto& m = obj.get_ref<const nlohmann::json::object_t&>();
  if (auto it = m.find(key); it != m.end()) return &it->second;
  for (const auto& [k, v] : m)
    if (EqualFoldAscii(k, key)) return &v;
  return nullptr;
}

bool ForEachMember(const nlohmann::json& obj, void* ctx, MemberFn fn) {
  // Stops at the first member for which fn returns false and reports that failure.
  for (const auto& [k, v] : obj.get_ref<const nlohmann::json::object_t&>())
    if (!fn(ctx, k, v)) return false;
  return true;
}

Status ParseAndRead(std::string_view body, RootFn fn, void* out) {
  auto doc = ParseDocument(body);
  if (!doc) return Fail(doc.error());
  ReadCtx c;
  // fn returns false after recording the failure in c, and MakeError builds the error from that
  // record.
  if (fn(*doc, out, c)) return Ok();
  return Fail(MakeError(c));
}

Status FormAndRead(const std::vector<std::pair<std::string, std::string>>& fields, RootFn fn, void* out) {
  nlohmann::json doc = nlohmann::json::object();
  // A repeated field name becomes an array in order: a=1&a=2 gives "a":["1","2"]. A name given
  // once stays a plain string.
  for (const auto& [name, text] : fields) {
    auto it = doc.find(name);
    if (it == doc.end()) {
      doc[name] = text;
    } else {
      if (!it->is_array()) *it = nlohmann::json::array({std::move(*it)});
      it->push_back(text);
    }
  }
  ReadCtx c;
  c.form = true;
  if (fn(doc, out, c)) return Ok();
  return Fail(MakeError(c));
}

}  // namespace detail

Result<std::string> ReadTopString(std::string_view body, std::string_view key) {
  auto doc = ParseDocument(body);
  if (!doc) return Fail(doc.error());
  // A valid document that is no object, or lacks a string under key, gives an empty string, not an
  // error. Only exact key matches count here, unlike FindKey.
  if (!doc->is_object()) return std::string();
  const auto& m = doc->get_ref<const nlohmann::json::object_t&>();
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return std::string();
  return it->second.get_ref<const std::string&>();
}

}  // namespace plomb::json
