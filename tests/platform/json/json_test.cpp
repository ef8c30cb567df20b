/*
 * Tests a JSON codec driven by Fields specializations: each struct's tuple of Field and Embed
 * entries gives its keys, in the order they are written and the names they are matched by on read.
 * Encode walks the tuple and writes numbers, escaped strings, lists, maps, optionals and RFC 3339
 * Time values. Decode merges a body into an existing value and reports type errors with a dotted
 * and indexed path to the failing member. DecodeForm fills the same members from text name/value
 * pairs. ReadTopString pulls one string from the top level of a body without a struct.
 */
#include "platform/json/json.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample_codecs.h"

namespace {

namespace json = plomb::json;

// primitive has no Fields entry, so it is never written or read.
struct Head {
  std::string primitive;
  std::string res;
};
// Embed places Head's keys directly in Pull's object, not under a nested key.
struct Pull {
  Head head;
  std::string source_url;
};
// One member of each integer width plus every container kind, so bounds checks and the type names
// in error messages can be tested per type.
struct Sample {
  std::int64_t id = 0;
  std::int8_t state = 0;
  std::int32_t pid = 0;
  std::uint16_t port = 0;
  bool on = false;
  double ratio = 0;
  std::string name;
  // The optional keeps null and [] apart in both directions: absent writes null, and an engaged
  // empty vector writes [].
  std::optional<std::vector<std::string>> urls;
  std::vector<std::int32_t> ids;
  std::map<std::string, std::int32_t> counts;
  json::Time created_at;
};
// Nested records make error paths such as "items[1].ids[1]" possible.
struct Outer {
  std::vector<Sample> items;
  std::optional<Sample> one;
};

using json::samples::Tagged;  // its own form: "3:abc"

}  // namespace

template <>
struct plomb::json::Fields<Head> {
  // OmitEmpty drops "res" only while the string is empty.
  static constexpr auto list = std::make_tuple(Field("res", &Head::res, OmitEmpty));
};
template <>
struct plomb::json::Fields<Pull> {
  // head is listed first, so its keys are written before "source_url".
  static constexpr auto list = std::make_tuple(Embed(&Pull::head), Field("source_url", &Pull::source_url));
};
template <>
struct plomb::json::Fields<Sample> {
  // Tuple order is output order, which the exact-text encode tests depend on.
  static constexpr auto list = std::make_tuple(
      Field("id", &Sample::id), Field("state", &Sample::state), Field("pid", &Sample::pid),
      Field("port", &Sample::port), Field("on", &Sample::on), Field("ratio", &Sample::ratio),
      Field("name", &Sample::name), Field("urls", &Sample::urls), Field("ids", &Sample::ids),
      Field("counts", &Sample::counts), Field("created_at", &Sample::created_at));
};
template <>
struct plomb::json::Fields<Outer> {
  static constexpr auto list = std::make_tuple(Field("items", &Outer::items), Field("one", &Outer::one));
};

namespace {

TEST(JsonEncode, ZeroRecordWritesEveryFieldInOrderWithNullAbsentList) {
  // An empty vector writes [], an empty map {}, a disengaged optional null, and the zero Time year
  // 1 with Z.
  EXPECT_EQ(json::Encode(Sample{}),
            R"({"id":0,"state":0,"pid":0,"port":0,"on":false,"ratio":0,"name":"","urls":null,"ids":[],)"
            R"("counts":{},"created_at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonEncode, FilledRecord) {
  Sample s;
  // This is beyond 2^53, where a double would lose it, so the exact output shows int64 is written
  // as an integer.
  s.id = -9007199254740993;
  s.state = -3;
  s.pid = 2147483647;
  s.port = 65535;
  s.on = true;
  s.ratio = 1.5;
  s.name = "cam";
  s.urls = std::vector<std::string>{};
  s.ids = {1, 2};
  // std::map orders keys bytewise, so "Beta" (upper case) comes before "alpha".
  s.counts = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
  // 1700000000 is 22:13:20 UTC, and the +8 h offset moves it to 06:13:20 the next day. 120000000
  // ns prints as .12 because trailing zeros are dropped.
  s.created_at = json::Time::FromUnixOffset(1700000000, 120000000, 8 * 3600);
  EXPECT_EQ(json::Encode(s),
            R"({"id":-9007199254740993,"state":-3,"pid":2147483647,"port":65535,"on":true,"ratio":1.5,)"
            R"("name":"cam","urls":[],"ids":[1,2],"counts":{"Beta":3,"alpha":2,"zeta":1},)"
            R"("created_at":"2023-11-15T06:13:20.12+08:00"})");
}

TEST(JsonEncode, EmbeddedKeysAtTopLevelAndOmitEmptyOnlyWhenEmpty) {
  Pull p;
  p.source_url = "rtsp://a";
  // With res empty, OmitEmpty leaves no "res" key. primitive is never written, even once set.
  EXPECT_EQ(json::Encode(p), R"({"source_url":"rtsp://a"})");
  p.head.res = "/app/res";
  p.head.primitive = "kept in memory only";
  EXPECT_EQ(json::Encode(p), R"({"res":"/app/res","source_url":"rtsp://a"})");
}

TEST(JsonEncode, NestedRecordsListsAndOptionals) {
  Outer o;
  EXPECT_EQ(json::Encode(o), R"({"items":[],"one":null})");
  o.items.resize(2);
  o.items[1].name = "b";
  o.one.emplace();
  std::string text = json::Encode(o);
  // Parsed back rather than compared as text, because two zero Samples make a long literal.
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][1]["name"], "b");
  EXPECT_TRUE(doc["one"].is_object());
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC3", R"("\ufffd")"},                       // truncated sequence
      {"\xE2\x82", R"("\ufffd\ufffd")"},             // one replacement per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  // The expected text is streamed so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.out) << c.out;
}

TEST(JsonEncode, NumbersLikeTheReferenceForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},       {-0.0, "0"},       {1, "1"},          {0.1, "0.1"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},    {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.out);
  // NaN has no JSON number form and is written as null.
  EXPECT_EQ(json::Encode(std::numeric_limits<double>::quiet_NaN()), "null");
  // A float is printed by its own shortest form, so 0.1f does not show double rounding digits.
  EXPECT_EQ(json::Encode(0.1f), "0.1");
  EXPECT_EQ(json::Encode(1e-7f), "1e-7");
  // The 64-bit extremes are written exactly.
  EXPECT_EQ(json::Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(JsonEncode, MapWithEscapedKeysAndCodecValues) {
  std::map<std::string, Tagged> m{{"<k>", {"x"}}, {"a", {"hello"}}};
  // Map keys are escaped like any string, and Tagged values are written by their own codec.
  EXPECT_EQ(json::Encode(m), R"({"\u003ck\u003e":"1:x","a":"5:hello"})");
}

TEST(JsonTime, FormatsRfc3339) {
  struct Case {
    json::Time t;
    const char* out;
  } cases[] = {
      {json::Time{}, "0001-01-01T00:00:00Z"},
      {json::Time::FromUnixUTC(0), "1970-01-01T00:00:00Z"},
      {json::Time::FromUnixUTC(951782400), "2000-02-29T00:00:00Z"},
      {json::Time::FromUnixOffset(0, 0, -(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00-05:30"},
      {json::Time::FromUnixUTC(1, 500), "1970-01-01T00:00:01.0000005Z"},
      {json::Time::FromUnixUTC(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  // Format adds only as many fraction digits as needed, up to nine, and writes a zero offset as Z.
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(), c.out);
  EXPECT_TRUE(json::Time{}.IsZero());
  EXPECT_FALSE(json::Time::FromUnixUTC(0).IsZero());
}

TEST(JsonTime, LocalZoneOffsetIsWritten) {
  // The offset of the local zone at that instant, whatever the host's zone.
  const char* saved = std::getenv("TZ");
  // The string is copied because the pointer from getenv may not survive the later setenv calls.
  std::string old = saved ? saved : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // tzset makes the C library reread TZ. Without it, the change may not apply to the conversion.
  tzset();
  // FromUnix takes the zone's offset at that instant, here +08:00.
  EXPECT_EQ(json::Time::FromUnix(1700000000).Format(), "2023-11-15T06:13:20+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(json::Time::FromUnix(1700000000).Format(), "2023-11-14T22:13:20Z");
  // The host's TZ is restored, or removed if it was unset, so later tests see the original zone.
  if (saved) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(JsonTime, ParsesRfc3339AndRefusesOtherForms) {
  struct Good {
    const char* in;
    std::int64_t unix;
    std::int32_t nanos, offset;
  } good[] = {
      {"0001-01-01T00:00:00Z", json::Time::kZeroUnix, 0, 0},
      {"2023-11-15T06:13:20+08:00", 1700000000, 0, 8 * 3600},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000, 0},
      {"2023-11-14T22:13:20.123456789123Z", 1700000000, 123456789, 0},
      {"1969-12-31T18:30:00-05:30", 0, 0, -(5 * 3600 + 30 * 60)},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  // Unix is the UTC instant, while OffsetSeconds keeps the written zone.
  for (const auto& g : good) {
    auto t = json::Time::Parse(g.in);
    // gtest builds the streamed message only when the assertion fails, so t.error() is read only
    // for a failed parse.
    ASSERT_TRUE(t) << g.in << ": " << t.error().What();
    EXPECT_EQ(t->Unix(), g.unix) << g.in;
    EXPECT_EQ(t->Nanos(), g.nanos) << g.in;
    EXPECT_EQ(t->OffsetSeconds(), g.offset) << g.in;
  }
  // Refused: missing time or zone, a space separator, month 13, Feb 29 in a non-leap year, hour
  // 24, minute or second 60, an empty fraction, an offset without a colon or at 24 h, trailing
  // text, a sign before the year, and one-digit fields.
  for (const char* in : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                         "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
                         "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800",
                         "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk", "+2023-11-14T22:13:20Z",
                         "2023-1-14T22:13:20Z"}) {
    EXPECT_FALSE(json::Time::Parse(in)) << in;
  }
}

// Comparing re-encoded texts covers every member at once. The name holds characters that are
// escaped on the way out, and 7 ns with a -1 h offset must survive.
TEST(JsonDecode, RoundTripsAFilledRecord) {
  Sample s;
  s.id = 42;
  s.state = 2;
  s.pid = -7;
  s.port = 8080;
  s.on = true;
  s.ratio = -0.25;
  s.name = "a<b>\xE2\x80\xA8\"";
  s.urls = std::vector<std::string>{"x", "y"};
  s.ids = {3};
  s.counts = {{"k", 9}};
  s.created_at = json::Time::FromUnixOffset(1700000000, 7, -3600);
  Sample back;
  ASSERT_TRUE(json::Decode(json::Encode(s), back));
  EXPECT_EQ(json::Encode(back), json::Encode(s));
  EXPECT_EQ(back.created_at.OffsetSeconds(), -3600);
}

TEST(JsonDecode, KeysMatchExactlyElseWithoutCaseAndUnknownKeysAreSkipped) {
  Sample s;
  // With no exact match, keys match without case. "Name" and "NAME" both set name. The nested
  // "extra" value is skipped whole.
  ASSERT_TRUE(json::Decode(R"({"ID":5,"Name":"n","NAME":"n","extra":{"deep":[1,{"x":null}]},"sTaTe":1})", s));
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.state, 1);
  Sample t;
  // The exact "id" wins even though "Id" comes first in the body.
  ASSERT_TRUE(json::Decode(R"({"Id":1,"id":2})", t));
  EXPECT_EQ(t.id, 2) << "an exact match wins over a case-insensitive one";
}

TEST(JsonDecode, MissingKeysAndNullLeaveMembersAsTheyWere) {
  Sample s;
  s.id = 7;
  s.name = "keep";
  s.pid = 3;
  s.created_at = json::Time::FromUnixUTC(5);
  // Decode merges: a missing key or a null leaves a scalar, a string or a Time untouched.
  ASSERT_TRUE(json::Decode(R"({"pid":null,"created_at":null,"on":true})", s));
  EXPECT_EQ(s.id, 7);
  EXPECT_EQ(s.name, "keep");
  EXPECT_EQ(s.pid, 3);
  EXPECT_EQ(s.created_at, json::Time::FromUnixUTC(5));
  EXPECT_TRUE(s.on);
  Pull p;
  p.source_url = "old";
  ASSERT_TRUE(json::Decode(R"({"res":"r"})", p));
  EXPECT_EQ(p.head.res, "r");
  EXPECT_EQ(p.source_url, "old");
  // A top-level null leaves the whole record as it was.
  ASSERT_TRUE(json::Decode("null", p));
  EXPECT_EQ(p.source_url, "old");
}

TEST(JsonDecode, NullListBecomesAbsentAndListsAreReplaced) {
  Sample s;
  s.urls = std::vector<std::string>{"a"};
  s.ids = {1, 2, 3};
  // Unlike a scalar, an optional list is reset by null. Arrays replace the old contents rather
  // than append.
  ASSERT_TRUE(json::Decode(R"({"urls":null,"ids":[9]})", s));
  EXPECT_FALSE(s.urls.has_value());
  EXPECT_EQ(s.ids, std::vector<std::int32_t>{9});
  ASSERT_TRUE(json::Decode(R"({"urls":[]})", s));
  ASSERT_TRUE(s.urls.has_value());
  EXPECT_TRUE(s.urls->empty());
}

TEST(JsonDecode, IntegerBoundsAreChecked) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"pid":2147483647})", true},   {R"({"pid":-2147483648})", true},
      {R"({"pid":3000000000})", false},  {R"({"pid":-2147483649})", false},
      {R"({"state":127})", true},        {R"({"state":128})", false},
      {R"({"port":65535})", true},       {R"({"port":65536})", false},
      {R"({"port":-1})", false},         {R"({"id":9223372036854775807})", true},
      {R"({"id":9223372036854775808})", false}, {R"({"id":-9223372036854775808})", true},
      {R"({"id":1.5})", false},          {R"({"id":1.0})", false},
      {R"({"id":1e3})", false},          {R"({"id":-0})", true},
      {R"({"id":123456789012345678901234567890})", false},
  };
  for (const auto& c : cases) {
    // A fresh Sample per case, so no earlier partial decode carries over.
    Sample s;
    EXPECT_EQ(static_cast<bool>(json::Decode(c.body, s)), c.ok) << c.body;
  }
}

TEST(JsonDecode, TypeErrorsNameTheKey) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"pid":"12"})", R"(json: cannot unmarshal string into field "pid" of type int32)"},
      {R"({"pid":3000000000})", R"(json: cannot unmarshal number 3000000000 into field "pid" of type int32)"},
      {R"({"id":1.5})", R"(json: cannot unmarshal number 1.5 into field "id" of type int64)"},
      {R"({"name":7})", R"(json: cannot unmarshal number 7 into field "name" of type string)"},
      {R"({"on":"true"})", R"(json: cannot unmarshal string into field "on" of type bool)"},
      {R"({"ratio":true})", R"(json: cannot unmarshal bool into field "ratio" of type number)"},
      {R"({"urls":"a"})", R"(json: cannot unmarshal string into field "urls" of type array)"},
      {R"({"urls":[1]})", R"(json: cannot unmarshal number 1 into field "urls[0]" of type string)"},
      {R"({"counts":{"a":"x"}})", R"(json: cannot unmarshal string into field "counts.a" of type int32)"},
      {R"({"created_at":"yesterday"})",
       R"(json: field "created_at": cannot parse "yesterday" as an RFC 3339 time)"},
      {R"({"created_at":5})", R"(json: field "created_at": cannot unmarshal number 5 into a time)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = json::Decode(c.body, s);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().What(), c.message);
  }
  Outer o;
  auto st = json::Decode(R"({"items":[{},{"ids":[1,"2"]}]})", o);
  ASSERT_FALSE(st);
  // Paths join list indices and map keys with [i] and ".key" through every level.
  EXPECT_EQ(st.error().What(), R"(json: cannot unmarshal string into field "items[1].ids[1]" of type int32)");
}

using Form = std::vector<std::pair<std::string, std::string>>;

TEST(JsonDecodeForm, TextsConvertToTheMembersTypesAndRepeatedNamesFillLists) {
  Sample s;
  s.pid = 9;
  // "ID" matches id without case. "on" reads as true. Repeated "urls" append in order. An empty
  // text leaves pid at 9. Unknown "other" is ignored. created_at parses as RFC 3339, here to Unix
  // 1704164645.
  ASSERT_TRUE(json::DecodeForm(Form{{"ID", "-12"}, {"port", "8080"}, {"on", "on"}, {"ratio", "0.5"},
                                    {"name", "cam 1"}, {"urls", "a"}, {"urls", "b"}, {"ids", "3"},
                                    {"pid", ""}, {"created_at", "2024-01-02T03:04:05Z"}, {"other", "x"}},
                               s));
  EXPECT_EQ(s.id, -12);
  EXPECT_EQ(s.port, 8080);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.name, "cam 1");
  EXPECT_EQ(s.urls, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.ids, std::vector<std::int32_t>{3});
  EXPECT_EQ(s.pid, 9) << "an empty text leaves a number as it was";
  EXPECT_EQ(s.created_at.Unix(), 1704164645);

  Sample none;
  // An empty form succeeds and changes nothing.
  EXPECT_TRUE(json::DecodeForm(Form{}, none));
  EXPECT_EQ(none.id, 0);
}

TEST(JsonDecodeForm, TextsThatDoNotConvertAreRefusedNamingTheField) {
  struct Case {
    Form form;
    const char* message;
  } cases[] = {
      {{{"pid", "12x"}}, R"(json: cannot unmarshal string into field "pid" of type int32)"},
      {{{"pid", "3000000000"}}, R"(json: cannot unmarshal string into field "pid" of type int32)"},
      {{{"port", "-1"}}, R"(json: cannot unmarshal string into field "port" of type uint16)"},
      {{{"id", "1.5"}}, R"(json: cannot unmarshal string into field "id" of type int64)"},
      {{{"on", "yes"}}, R"(json: cannot unmarshal string into field "on" of type bool)"},
      {{{"ids", "1"}, {"ids", "x"}}, R"(json: cannot unmarshal string into field "ids[1]" of type int32)"},
      {{{"counts", "1"}}, R"(json: cannot unmarshal string into field "counts" of type object)"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = json::DecodeForm(c.form, s);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().What(), c.message);
  }
}

TEST(JsonDecode, SyntaxErrorsAreRefused) {
  // Refused: empty input, unbalanced braces, a trailing comma, a leading zero, single quotes, text
  // after the value, a cut literal, a lone surrogate escape, and NaN. Every message starts with
  // "json: ".
  for (const char* body : {"", " ", "{", R"({"id":1,})", R"({"id":01})", "{'id':1}", R"({"id":1} x)", "nul",
                           R"({"name":"\ud800"})", "[1,2", R"({"id":NaN})"}) {
    Sample s;
    auto st = json::Decode(body, s);
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().What().rfind("json: ", 0), 0u) << st.error().What();
  }
}

TEST(JsonDecode, DeeplyNestedBodiesAreRefusedWithoutCrashing) {
  // 200000 levels would exhaust the stack under one call per level. Both bodies must be refused
  // without a crash.
  constexpr std::size_t kDepth = 200000;
  std::string open(kDepth, '[');
  std::string balanced = open + std::string(kDepth, ']');
  Sample s;
  EXPECT_FALSE(json::Decode(open, s));
  EXPECT_FALSE(json::Decode(balanced, s));
  std::string nested_unknown = R"({"extra":)" + balanced + "}";
  // The same depth under an unknown key is skipped and accepted, and ReadTopString copes with it
  // too.
  EXPECT_TRUE(json::Decode(nested_unknown, s));
  EXPECT_TRUE(json::ReadTopString(nested_unknown, "x"));
}

TEST(JsonDecode, InvalidUtf8InABodyReadsAsReplacementCharacter) {
  Sample s;
  ASSERT_TRUE(json::Decode("{\"name\":\"a\xff" "b\"}", s));
  // The bad byte reads as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(s.name, "a\xEF\xBF\xBD" "b");
}

TEST(JsonDecode, CodecTypesUseTheirOwnForm) {
  std::map<std::string, Tagged> m;
  ASSERT_TRUE(json::Decode(R"({"a":"5:hello"})", m));
  EXPECT_EQ(m["a"].text, "hello");
  ASSERT_TRUE(json::Decode(R"({"n":null})", m));
  // Null reaches the codec, which sets its own value instead of leaving the entry alone.
  EXPECT_EQ(m["n"].text, "was null") << "a codec decides what null means";
  auto st = json::Decode(R"({"b":"nocolon"})", m);
  ASSERT_FALSE(st);
  // A codec's own error is wrapped with the field name.
  EXPECT_EQ(st.error().What(), R"(json: field "b": no colon in tagged text)");
}

TEST(JsonReadTopString, TakesOneTopLevelText) {
  struct Case {
    const char* body;
    bool ok;
    const char* value;
  } cases[] = {
      {R"({"primative":"PullVideoReq","x":[1]})", true, "PullVideoReq"},
      {R"({"primative":5})", true, ""},
      {R"({"Primative":"x"})", true, ""},
      {R"({"other":{"primative":"x"}})", true, ""},
      {R"(["primative"])", true, ""},
      {R"("primative")", true, ""},
      {R"({"primative":"a<b"})", true, "a<b"},
      {"not json", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = json::ReadTopString(c.body, "primative");
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.body;
    }
  }
}

}  // namespace
