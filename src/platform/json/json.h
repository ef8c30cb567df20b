#pragma once
// JSON bodies of the daemon's records, written and read by one set of rules.
//
// A record declares its members once and gets both directions:
//
//   struct PullVideoReq { APPMsgHead head; std::string source_url; };
//   template <> struct plomb::json::Fields<PullVideoReq> {
//     static constexpr auto list = std::make_tuple(
//         plomb::json::Embed(&PullVideoReq::head),   // its keys at the top level
//         plomb::json::Field("source_url", &PullVideoReq::source_url));
//   };
//
// Writing (Encode): compact; keys in declaration order; embedded records'
// keys at the top level; OmitEmpty fields left out when empty, every other
// field always; nullopt as null, vectors always as lists; map keys sorted;
// '<' '>' '&' U+2028 U+2029 escaped as \uXXXX; invalid UTF-8 as \ufffd;
// Time in RFC 3339.
//
// Reading (Decode): a key matches exactly, else without regard to ASCII
// case; unknown keys are skipped; a missing key (or null) leaves the member
// as it was; a syntax error or a type mismatch (string for a number, a
// fraction or an out-of-range number for an integer member, ...) rejects the
// body with an error naming the key.
//
// Member types: bool, integers (range-checked on read), float/double,
// std::string, std::optional<T>, std::vector<T>, std::map<std::string, T>,
// Time, records with Fields<T>, and any T with a Codec<T> specialisation.
// Only nlohmann's forward declarations are pulled in here; a Codec that
// looks into a document includes <nlohmann/json.hpp> itself.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"

namespace plomb::json {

// ---------------------------------------------------------------------------
// Declarations a record makes.

// Specialise with `static constexpr auto list = std::make_tuple(Field(..), Embed(..), ...)`.
template <typename T>
struct Fields {};

// Specialise for a type with a form of its own:
//   static void Write(plomb::json::Writer&, const T&);
//   static plomb::Status Read(const nlohmann::json&, T&);
// Read is also given a null; by convention it leaves the value alone then.
// Optionally, for a type usually sent as a text:
//   static plomb::Status ReadString(std::string_view, T&);
// which must do what Read does with that text as a JSON string; Decode then
// reads such values without building a document node for them.
template <typename T>
struct Codec {};

struct OmitEmptyTag {
  explicit constexpr OmitEmptyTag() = default;
};
// Leave the field out when it holds its empty value (false, 0, "", an empty
// or absent list/map, nullopt).
inline constexpr OmitEmptyTag OmitEmpty{};

template <typename C, typename M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  bool omit_empty;
};

template <typename C, typename M>
struct EmbedDef {
  M C::*member;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, OmitEmptyTag) {
  return {key, member, true};
}
template <typename C, typename M>
constexpr EmbedDef<C, M> Embed(M C::*member) {
  return {member};
}

// ---------------------------------------------------------------------------
// Time value, written in RFC 3339 ("2006-01-02T15:04:05Z07:00", with
// fractional seconds only when there are any, trailing zeros dropped).
// It is an instant plus the UTC offset it is shown in. The default value is
// the zero time, year 1 January 1 00:00:00 UTC.

class Time {
 public:
  Time() = default;

  // The instant in the host's local zone.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  // The instant in UTC.
  static Time FromUnixUTC(std::int64_t seconds, std::int32_t nanos = 0);
  // The instant shown with a fixed offset (seconds east of UTC).
  static Time FromUnixOffset(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds);
  static Time Now();
  // RFC 3339 with optional fractional seconds, "Z" or a numeric offset.
  static Result<Time> Parse(std::string_view text);

  std::int64_t Unix() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return seconds_ == kZeroUnix && nanos_ == 0; }
  // The same instant in the local zone / in UTC.
  Time Local() const { return FromUnix(seconds_, nanos_); }
  Time UTC() const { return FromUnixUTC(seconds_, nanos_); }
  // RFC 3339 text as written into bodies.
  std::string Format() const;

  // Same instant (the offset it is shown in does not matter).
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnix = -62135596800;

 private:
  std::int64_t seconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// ---------------------------------------------------------------------------
// Writer: appends compact JSON to a string. Commas are placed by the writer;
// a Codec calls the value methods in order, Key before each object member.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { Sep(); out_.append("null", 4); }
  void Bool(bool v) {
    Sep();
    if (v) out_.append("true", 4); else out_.append("false", 5);
  }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // NaN and infinities have no JSON form and are written as null.
  void Double(double v);
  // A float in its own shortest form (0.1f as 0.1).
  void Float(float v);
  void String(std::string_view v);
  void BeginObject() { Sep(); out_.push_back('{'); comma_ = false; }
  void EndObject() { out_.push_back('}'); comma_ = true; }
  void BeginArray() { Sep(); out_.push_back('['); comma_ = false; }
  void EndArray() { out_.push_back(']'); comma_ = true; }
  void Key(std::string_view key);
  // A key known to need no escaping (checked at compile time for Fields).
  void PlainKey(std::string_view key) {
    Sep();
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
    comma_ = false;
  }
  // An already encoded JSON value, written as it stands.
  void Raw(std::string_view encoded) { Sep(); out_.append(encoded); }

  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  void Escaped(std::string_view s);

  std::string& out_;
  bool comma_ = false;
};

template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& t);
  static Status Read(const nlohmann::json& j, Time& t);
  static Status ReadString(std::string_view text, Time& t);
};

// ---------------------------------------------------------------------------
// Internals used by the templates below.

namespace detail {

// Where a read failed; the message is built only when one does.
struct ReadCtx {
  std::string found;              // "string", "number 1.5", ...
  const char* type = "";          // the member's type name
  std::string message;            // a Codec's or a parser's own text
  std::vector<std::string> path;  // innermost first: "id", "[2]", "videos"
  // Reading form fields: a text stands for a number or a bool member, and a
  // single value for a one-element list.
  bool form = false;
};

Error MakeError(const ReadCtx& c);

// A JSON value that is no array or object, as both readers see it.
struct Scalar {
  enum class Kind : unsigned char { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;   // kInt: a negative integer
  std::uint64_t u = 0;  // kUint: a non-negative integer
  double d = 0;         // kFloat
  std::string_view s;   // kString
};

// The rules for scalar members, one statement for both readers: false on a
// type mismatch (v unchanged); a null leaves v as it was.
bool SetBool(const Scalar& s, bool& v);
bool SetSigned(const Scalar& s, std::int64_t& v, std::int64_t min, std::int64_t max);
bool SetUnsigned(const Scalar& s, std::uint64_t& v, std::uint64_t max);
bool SetDouble(const Scalar& s, double& v);
bool SetString(const Scalar& s, std::string& v);
// Key comparison without regard to ASCII case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsNull(const nlohmann::json& j);
// Type failures fill c and return false.
bool ReadBool(const nlohmann::json& j, bool& v, ReadCtx& c);
bool ReadSigned(const nlohmann::json& j, std::int64_t& v, std::int64_t min, std::int64_t max,
                const char* type, ReadCtx& c);
bool ReadUnsigned(const nlohmann::json& j, std::uint64_t& v, std::uint64_t max, const char* type,
                  ReadCtx& c);
bool ReadDouble(const nlohmann::json& j, double& v, ReadCtx& c);
bool ReadString(const nlohmann::json& j, std::string& v, ReadCtx& c);
// Checks that j is an array (or object) and gives its size.
bool ArraySize(const nlohmann::json& j, std::size_t& n, const char* type, ReadCtx& c);
const nlohmann::json& ArrayAt(const nlohmann::json& j, std::size_t i);
bool CheckObject(const nlohmann::json& j, const char* type, ReadCtx& c);
// The member named key, else the first whose name equals it without regard to
// ASCII case, else nullptr.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);
// Calls fn for every member until it returns false; gives false then.
using MemberFn = bool (*)(void* ctx, const std::string& key, const nlohmann::json& value);
bool ForEachMember(const nlohmann::json& obj, void* ctx, MemberFn fn);

using RootFn = bool (*)(const nlohmann::json& root, void* out, ReadCtx& c);
Status ParseAndRead(std::string_view body, RootFn fn, void* out);
Status FormAndRead(const std::vector<std::pair<std::string, std::string>>& fields, RootFn fn, void* out);
// Reads body into v straight from the parser's events (stream_read.h); false
// when the body is not plain enough for that, v then partly written.
template <typename T>
bool StreamDecode(std::string_view body, T& v);

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename Cmp, typename A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <typename T>
concept HasCodec = requires(Writer& w, const T& v) { Codec<T>::Write(w, v); };
template <typename T>
concept IsRecord = requires { Fields<T>::list; };

template <typename T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  } else if constexpr (std::is_floating_point_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "array";
  else return "object";
}

// Field keys are written without escaping; they must be plain.
constexpr bool PlainKey(std::string_view k) {
  for (char ch : k) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}
template <typename C, typename M>
constexpr bool PlainDef(const FieldDef<C, M>& f) { return PlainKey(f.key); }
template <typename C, typename M>
constexpr bool PlainDef(const EmbedDef<C, M>&) { return true; }
template <typename T>
constexpr bool PlainKeys() {
  return std::apply([](const auto&... f) { return (PlainDef(f) && ... && true); }, Fields<T>::list);
}

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value || IsStringMap<typename T::value_type>::value)
      return !v || v->empty();  // a list is empty whether absent or of length 0
    else
      return !v.has_value();
  } else
    return false;  // records and times are never empty
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writing.

template <typename T>
void WriteValue(Writer& w, const T& v);
template <typename T>
void WriteFields(Writer& w, const T& v);

namespace detail {
template <typename T, typename C, typename M>
void WriteOne(Writer& w, const T& v, const FieldDef<C, M>& f) {
  const M& m = v.*(f.member);
  if (f.omit_empty && IsEmptyValue(m)) return;
  w.PlainKey(f.key);
  WriteValue(w, m);
}
template <typename T, typename C, typename M>
void WriteOne(Writer& w, const T& v, const EmbedDef<C, M>& f) {
  WriteFields(w, v.*(f.member));
}
}  // namespace detail

// The members of a record, without the braces (how embedding works).
template <typename T>
void WriteFields(Writer& w, const T& v) {
  static_assert(detail::IsRecord<T>, "embedded type needs a Fields<T> specialisation");
  static_assert(detail::PlainKeys<T>(), "field keys must be printable ASCII without \" \\ < > &");
  std::apply([&](const auto&... f) { (detail::WriteOne(w, v, f), ...); }, Fields<T>::list);
}

template <typename T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (detail::HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) WriteValue(w, *v);
    else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (detail::IsRecord<T>) {
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form: declare Fields<T> or Codec<T>");
  }
}

// Appends the value's JSON to out.
template <typename T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  WriteValue(w, v);
}

template <typename T>
std::string Encode(const T& v) {
  std::string out;
  out.reserve(256);
  EncodeTo(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

template <typename T>
bool ReadValue(const nlohmann::json& j, T& v, detail::ReadCtx& c);
template <typename T>
bool ReadFields(const nlohmann::json& j, T& v, detail::ReadCtx& c);

namespace detail {
template <typename T, typename C, typename M>
bool ReadOne(const nlohmann::json& j, T& v, const FieldDef<C, M>& f, ReadCtx& c) {
  const nlohmann::json* p = FindKey(j, f.key);
  if (p == nullptr) return true;
  if (ReadValue(*p, v.*(f.member), c)) return true;
  c.path.emplace_back(f.key);
  return false;
}
template <typename T, typename C, typename M>
bool ReadOne(const nlohmann::json& j, T& v, const EmbedDef<C, M>& f, ReadCtx& c) {
  return ReadFields(j, v.*(f.member), c);
}

template <typename T>
struct MapReader {
  T* map;
  ReadCtx* c;
  static bool Member(void* self, const std::string& key, const nlohmann::json& value) {
    auto* r = static_cast<MapReader*>(self);
    typename T::mapped_type e{};
    if (!ReadValue(value, e, *r->c)) {
      r->c->path.push_back(key);
      return false;
    }
    (*r->map)[key] = std::move(e);
    return true;
  }
};
}  // namespace detail

// The members of a record from the object j (which must be an object).
template <typename T>
bool ReadFields(const nlohmann::json& j, T& v, detail::ReadCtx& c) {
  static_assert(detail::IsRecord<T>, "embedded type needs a Fields<T> specialisation");
  return std::apply([&](const auto&... f) { return (detail::ReadOne(j, v, f, c) && ... && true); },
                    Fields<T>::list);
}

template <typename T>
bool ReadValue(const nlohmann::json& j, T& v, detail::ReadCtx& c) {
  if constexpr (detail::HasCodec<T>) {
    Status st = Codec<T>::Read(j, v);
    if (st) return true;
    c.message = st.error().What();
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::ReadBool(j, v, c);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = v;
    if (!detail::ReadSigned(j, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            detail::TypeName<T>(), c))
      return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = v;
    if (!detail::ReadUnsigned(j, x, std::numeric_limits<T>::max(), detail::TypeName<T>(), c)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = v;
    if (!detail::ReadDouble(j, x, c)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::ReadString(j, v, c);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (detail::IsNull(j)) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return ReadValue(j, *v, c);
  } else if constexpr (detail::IsVector<T>::value) {
    if (detail::IsNull(j)) {
      v.clear();
      return true;
    }
    std::size_t n = 0;
    if (!detail::ArraySize(j, n, "array", c)) return false;
    v.clear();
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      typename T::value_type e{};
      if (!ReadValue(detail::ArrayAt(j, i), e, c)) {
        std::string step = "[";  // appended: g++ 12 warns falsely on operator+ here
        step.append(std::to_string(i)).push_back(']');
        c.path.push_back(std::move(step));
        return false;
      }
      v[i] = std::move(e);
    }
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (detail::IsNull(j)) {
      v.clear();
      return true;
    }
    if (!detail::CheckObject(j, "object", c)) return false;
    detail::MapReader<T> r{&v, &c};
    return detail::ForEachMember(j, &r, &detail::MapReader<T>::Member);
  } else if constexpr (detail::IsRecord<T>) {
    if (detail::IsNull(j)) return true;
    if (!detail::CheckObject(j, "object", c)) return false;
    return ReadFields(j, v, c);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form: declare Fields<T> or Codec<T>");
    return false;
  }
}

// Reads a value out of an already parsed document (for Codec authors).
template <typename T>
Status DecodeValue(const nlohmann::json& j, T& out) {
  detail::ReadCtx c;
  if (ReadValue(j, out, c)) return Ok();
  return Fail(detail::MakeError(c));
}

// Parses body into a document, then reads the document into out. On an
// error out may be partly filled. Decode gives the same outcome.
template <typename T>
Status DecodeDocument(std::string_view body, T& out) {
  return detail::ParseAndRead(
      body,
      [](const nlohmann::json& root, void* p, detail::ReadCtx& c) {
        return ReadValue(root, *static_cast<T*>(p), c);
      },
      &out);
}

// Parses body and reads it into out. On an error out may be partly filled.
// A plain body is read straight from the parser's events; any other (a
// syntax or type error, a member named twice, ...) is read again the
// document way from out's state before, so the outcome is always that of
// DecodeDocument.
template <typename T>
Status Decode(std::string_view body, T& out) {
  if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
    T before = out;
    if (detail::StreamDecode(body, out)) return Ok();
    out = std::move(before);
  }
  return DecodeDocument(body, out);
}

// Reads form fields (name and text, in the order sent) into the record out.
// A name matches a key as in Decode; a text converts to the member's type
// (decimal numbers, true/false, 1/0, on/off; an empty text leaves a number
// or bool member as it was); a name sent more than once fills a list, in
// order, and once gives a one-element list. Nested records cannot be given
// by a form.
template <typename T>
Status DecodeForm(const std::vector<std::pair<std::string, std::string>>& fields, T& out) {
  return detail::FormAndRead(
      fields,
      [](const nlohmann::json& root, void* p, detail::ReadCtx& c) {
        return ReadValue(root, *static_cast<T*>(p), c);
      },
      &out);
}

// The text value of the top-level member key (exact match) of any JSON
// document. An error only when body is not JSON; "" when the document is
// no object, the member is missing or is not a text.
Result<std::string> ReadTopString(std::string_view body, std::string_view key);

// Escapes s as a JSON string by the writing rules (quotes included).
std::string Quote(std::string_view s);

}  // namespace plomb::json

#include "platform/json/stream_read.h"  // IWYU pragma: export
