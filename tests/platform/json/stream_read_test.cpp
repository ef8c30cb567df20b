// Decode reads plain bodies straight from the parser's events; the document
// reader (DecodeDocument) is the statement of the rules, so every body must
// end the same both ways: the same error text, the same record.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/json.h"
#include "sample_codecs.h"

namespace {

namespace json = plomb::json;

using json::samples::Blob;
using json::samples::Tagged;

// Embedded into Rec by Embed(&Rec::head), so its keys "res" and "id" are matched among Rec's own
// keys; "id" then names both Head::id_text and Rec::id, and bodies giving "id" as 5 or as "5" show
// which member each reader lets take it.
struct Head {
  std::string res;
  std::string id_text;  // "id" also names Rec::id: one key, two members
};
// Integers of four widths and both signs give the number bodies a bound to cross on each side,
// such as 127 and 128 for state or 65535 and 65536 for port; the list, map, optional, Time and
// Codec members give each null or wrong-shape body a target of every kind.
struct Rec {
  Head head;
  std::int64_t id = 0;
  std::int8_t state = 0;
  std::uint16_t port = 0;
  std::uint64_t big = 0;
  bool on = false;
  double ratio = 0;
  float f = 0;
  std::string name;
  std::string upper_name;  // key "NAME": "name" matches it without regard to case
  std::vector<std::int32_t> ids;
  std::vector<bool> bits;
  std::map<std::string, std::vector<std::int64_t>> counts;
  std::optional<std::vector<std::string>> urls;
  json::Time at;
  Tagged tag;
  Blob blob;
};
// The tag is an optional Codec type, so bodies can set it from a string like "1:a", reset it with
// null, or leave it out.
struct Item {
  std::int64_t id = 0;
  std::string name;
  std::optional<Tagged> tag;
};
// The record every body in Bodies() is read into; its keys hold a string, a list of records, an
// optional record, a nested record and a map of records, so one wrong value can be tried against
// each shape.
struct Doc {
  std::string source_url;
  std::vector<Item> items;
  std::optional<Item> one;
  Rec rec;
  std::map<std::string, Item> by_name;
};

}  // namespace

// Each Fields specialisation pairs JSON keys with members; any key not in a list is one of the
// unknown keys the bodies expect to be skipped.
template <>
struct plomb::json::Fields<Head> {
  static constexpr auto list = std::make_tuple(Field("res", &Head::res), Field("id", &Head::id_text));
};
template <>
struct plomb::json::Fields<Rec> {
  // Embed brings Head's keys in beside Rec's own, and both "name" and "NAME" are listed, so keys
  // such as "Name" or "ID" test how a reader chooses between exact and case-blind matches.
  static constexpr auto list = std::make_tuple(
      Embed(&Rec::head), Field("id", &Rec::id), Field("state", &Rec::state), Field("port", &Rec::port),
      Field("big", &Rec::big), Field("on", &Rec::on), Field("ratio", &Rec::ratio), Field("f", &Rec::f),
      Field("name", &Rec::name), Field("NAME", &Rec::upper_name), Field("ids", &Rec::ids),
      Field("bits", &Rec::bits), Field("counts", &Rec::counts), Field("urls", &Rec::urls), Field("at", &Rec::at),
      Field("tag", &Rec::tag), Field("blob", &Rec::blob));
};
template <>
struct plomb::json::Fields<Item> {
  static constexpr auto list =
      std::make_tuple(Field("id", &Item::id), Field("name", &Item::name), Field("tag", &Item::tag));
};
template <>
struct plomb::json::Fields<Doc> {
  static constexpr auto list =
      std::make_tuple(Field("source_url", &Doc::source_url), Field("items", &Doc::items), Field("one", &Doc::one),
                      Field("rec", &Doc::rec), Field("by_name", &Doc::by_name));
};

namespace {

// A record with every member set, so that what a body leaves alone shows.
Doc Filled() {
  // Every member is set away from its default, e.g. port 8080 and ids {4, 5}, so the encoded
  // record after a read shows what a body changed, merged, cleared or left in place.
  Doc d;
  d.source_url = "rtsp://before";
  d.items = {Item{7, "seven", Tagged{"t"}}};
  d.one = Item{8, "eight", std::nullopt};
  d.rec.head = {"/before/res", "before"};
  d.rec.id = 99;
  d.rec.state = 3;
  d.rec.port = 8080;
  d.rec.big = 5;
  d.rec.on = true;
  d.rec.ratio = 2.5;
  d.rec.f = 0.5f;
  d.rec.name = "before";
  d.rec.upper_name = "BEFORE";
  d.rec.ids = {4, 5};
  d.rec.bits = {true};
  d.rec.counts = {{"kept", {1}}};
  d.rec.urls = std::vector<std::string>{"u"};
  d.rec.at = json::Time::FromUnixOffset(1700000000, 5, 3600);
  d.rec.tag.text = "before";
  d.rec.blob.dumped = "before";
  d.by_name = {{"kept", Item{1, "k", std::nullopt}}};
  return d;
}

// Compared member by member, so a reader that fails with the right text but after touching other
// members still shows a difference.
struct Outcome {
  std::string status;  // "ok" or the error text
  std::string value;   // the record afterwards, written out
};

// start is taken by value, so each reader works on its own copy; the outcome holds the status text
// and the record encoded after the call, failed or not, so writes made before an error are
// compared too.
template <typename T>
Outcome Read(const std::string& body, T start, bool stream) {
  auto st = stream ? json::Decode(body, start) : json::DecodeDocument(body, start);
  return {st ? "ok" : st.error().What(), json::Encode(start)};
}

template <typename T>
void ExpectSame(const std::string& body, const T& start) {
  Outcome doc = Read(body, start, false);
  Outcome got = Read(body, start, true);
  EXPECT_EQ(got.status, doc.status) << body;
  EXPECT_EQ(got.value, doc.value) << body;
}

// Puts depth brackets on each side of inner, e.g. Nested(2, "1") gives "[[1]]"; the bodies use
// 3000 levels under an unknown key and 2000 inside blob.
std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Built once as a function-local static; bodies needing Nested or raw bytes such as "\xff" are
// ordinary strings, the rest raw literals. Several pairs hold the same keys in both orders ("ID"
// then "id", and the reverse), so a reader whose choice depends on key order shows it.
const std::vector<std::string>& Bodies() {
  static const std::vector<std::string> bodies = {
      // Which key fills a member.
      R"({"rec":{"id":1,"id":2}})",
      R"({"rec":{"ID":1,"id":2}})",
      R"({"rec":{"id":2,"ID":1}})",
      R"({"rec":{"Id":1,"iD":2}})",
      R"({"rec":{"iD":2,"Id":1}})",
      R"({"rec":{"Id":1,"iD":2,"Id":3}})",
      R"({"rec":{"ID":"x","id":3}})",
      R"({"rec":{"id":3,"ID":"x"}})",
      R"({"rec":{"ID":3}})",
      R"({"rec":{"i\u0064":7}})",
      R"({"rec":{"\u0130D":7}})",
      R"({"rec":{"name":"a"}})",
      R"({"rec":{"NAME":"a"}})",
      R"({"rec":{"Name":"a"}})",
      R"({"rec":{"name":"a","NAME":"b"}})",
      R"({"rec":{"res":"/r","id":"5"}})",
      R"({"rec":{"res":"/r","id":5}})",
      R"({"rec":{"res":"/a","Res":"/b","RES":"/c"}})",
      R"({"items":[{"id":1,"id":2},{"ID":3}]})",
      R"({"by_name":{"b":{"id":1},"a":{"id":2},"b":{"name":"again"}}})",
      R"({"rec":{"counts":{"b":[1],"a":[2],"b":[3]}}})",
      // Which type error is named, and syntax before type errors.
      R"({"rec":{"id":"x","state":"y"}})",
      R"({"rec":{"state":"y","id":"x"}})",
      R"({"rec":{"state":"y"},"source_url":5})",
      R"({"source_url":5,"rec":{"state":"y"}})",
      R"({"rec":{"state":"y"},"bad)",
      R"({"rec":{"state":"y"}} x)",
      R"({"items":[{"id":1},{"id":"x"}],"one":7})",
      R"({"rec":{"ids":[1,"x",true]}})",
      R"({"rec":{"counts":{"b":["x"],"a":["y"]}}})",
      R"({"by_name":{"b":{"id":"x"},"a":5}})",
      R"({"rec":{"bits":[true,1]}})",
      // Numbers.
      R"({"rec":{"id":9223372036854775807,"state":-128,"port":65535,"big":18446744073709551615}})",
      R"({"rec":{"id":9223372036854775808}})",
      R"({"rec":{"id":-9223372036854775808}})",
      R"({"rec":{"id":-9223372036854775809}})",
      R"({"rec":{"state":128}})",
      R"({"rec":{"state":-129}})",
      R"({"rec":{"port":-1}})",
      R"({"rec":{"port":65536}})",
      R"({"rec":{"big":18446744073709551616}})",
      R"({"rec":{"big":-0,"id":-0}})",
      R"({"rec":{"id":1.5}})",
      R"({"rec":{"id":1e2}})",
      R"({"rec":{"id":1.0}})",
      R"({"rec":{"ratio":1,"f":0.1}})",
      R"({"rec":{"ratio":-0.0,"f":1e39}})",
      R"({"rec":{"ratio":18446744073709551615,"f":-5}})",
      R"({"rec":{"ratio":1e400}})",
      R"({"rec":{"ratio":"1"}})",
      R"({"rec":{"on":1}})",
      // Nulls leave members alone, clear lists and maps, reset optionals.
      R"({"source_url":null,"items":null,"one":null,"rec":null,"by_name":null})",
      R"({"rec":{"id":null,"name":null,"ids":null,"bits":null,"counts":null,"urls":null,"at":null,"tag":null,"blob":null}})",
      R"({"rec":{"ids":[1,null,3],"bits":[null,true],"urls":[null,"x"]}})",
      R"({"items":[null,{"tag":null},{"tag":"1:a"}]})",
      R"(null)",
      // Records merge into what was there.
      R"({"one":{"name":"n"},"rec":{"counts":{"new":[2]}},"by_name":{"kept":{"name":"n"}}})",
      R"({"one":{"tag":"2:ab"}})",
      R"({"one":5})",
      R"({"one":[]})",
      R"({"rec":[]})",
      R"({"rec":"x"})",
      R"({"items":{}})",
      R"({"by_name":[]})",
      R"({"rec":{"ids":{}}})",
      R"({"rec":{"name":{}}})",
      R"({"rec":{"name":[]}})",
      // Times and Codec types.
      R"({"rec":{"at":"2023-11-15T06:13:20.12+08:00"}})",
      R"({"rec":{"at":"2023-02-29T06:13:20Z"}})",
      R"({"rec":{"at":5}})",
      R"({"rec":{"at":{}}})",
      R"({"rec":{"tag":"3:abc"}})",
      R"({"rec":{"tag":"nocolon"}})",
      R"({"rec":{"tag":{"a":1}}})",
      R"({"rec":{"tag":[1]}})",
      R"({"rec":{"blob":{"z":1,"a":[1,2.50,{"x":null}],"z":2}}})",
      R"({"rec":{"blob":[-0,1E3,18446744073709551616,"s",true,{}]}})",
      R"({"rec":{"blob":"s"}})",
      R"({"rec":{"blob":-7}})",
      R"({"rec":{"blob":{"a":{"b":{"c":[[]]}}},"id":4}})",
      // Unknown keys, whatever they hold, are skipped.
      R"({"zzz":{"a":[1,{"b":2,"id":"x"}]},"rec":{"other":[{}],"id":5},"x":null})",
      "{\"deep\":" + Nested(3000, "{\"id\":\"x\"}") + ",\"source_url\":\"s\"}",
      "{\"rec\":{\"blob\":" + Nested(2000, "1") + "}}",
      // Not an object at the top; bodies that are no JSON.
      R"([1])",
      R"("x")",
      R"(5)",
      "",
      "   ",
      "{",
      R"({"source_url":"a"}{})",
      R"({"source_url":"a",})",
      R"({"source_url":'a'})",
      "{\"source_url\":\"a\x01\"}",
      // Invalid UTF-8 reads as U+FFFD in values and keys.
      "{\"source_url\":\"bad\xff\",\"rec\":{\"name\":\"\xc3\"}}",
      "{\"rec\":{\"na\xffme\":\"x\",\"id\":1}}",
      "{\"source_url\":\"bad\xff\",\"rec\":{\"id\":\"x\"}}",
      "{\"source_url\":\"bad\xff\" x}",
      R"({"source_url":"\ud800"})",
      R"({"source_url":"\u00e9\u2028\ud83d\ude00"})",
  };
  return bodies;
}

// Each body is read from an empty Doc and from Filled(): the first shows what a body sets, the
// second what it merges into, clears or leaves alone.
TEST(JsonStreamRead, EveryBodyEndsAsTheDocumentReaderEndsIt) {
  for (const auto& body : Bodies()) {
    ExpectSame(body, Doc{});
    ExpectSame(body, Filled());
  }
}

// The target need not be a record: lists, maps of lists and bare values go through the same
// comparison.
TEST(JsonStreamRead, ReadsIntoListsMapsAndValuesAtTheTop) {
  // "{}" against a list and "[1]" against Item give wrong-shape input at the top and one level
  // down.
  const std::string lists[] = {R"([{"id":1},{"ID":2,"id":3}])", R"([{"id":"x"}])", R"([1])", "null", "{}"};
  for (const auto& body : lists) {
    ExpectSame(body, std::vector<Item>{});
    // This list starts non-empty, so a reader that appends and one that replaces give different
    // encoded values.
    ExpectSame(body, std::vector<Item>{Item{9, "nine", std::nullopt}});
    // Of these bodies only "{}" and "null" have the map's shape; the existing key "k" shows what
    // each does to old entries.
    ExpectSame(body, std::map<std::string, std::vector<Item>>{{"k", {}}});
  }
  // Each scalar body meets every target type, so range ("300" into int8, "-5" into uint64), kind
  // ("1.5" into integers, "\"s\"" into numbers) and null on plain and optional values are all
  // compared; Tagged goes through its Codec's Read.
  const std::string values[] = {"5", "-5", "300", "1.5", "\"s\"", "null", "true", "[]"};
  for (const auto& body : values) {
    ExpectSame(body, std::int8_t{1});
    ExpectSame(body, std::uint64_t{1});
    ExpectSame(body, 1.0);
    ExpectSame(body, std::string("was"));
    ExpectSame(body, std::optional<bool>(true));
    ExpectSame(body, Tagged{"was"});
  }
}

// The bodies the fast path is for are read without a document; anything
// the document reader decides by its own order is left to it.
TEST(JsonStreamRead, TakesPlainBodiesAndLeavesDoubtfulOnesToTheDocument) {
  // These carry unknown keys, nulls inside and outside lists, keys differing from theirs only in
  // case ("STATE", "Res") and a repeated map key, all of which the fast path is expected to take.
  const std::string plain[] = {
      R"({"source_url":"s","items":[{"id":1,"name":"a","tag":"1:x"},null],"one":null,"unknown":{"a":[1]}})",
      R"({"rec":{"STATE":5,"Res":"/r","ids":[1,null],"bits":[true],"counts":{"a":[1],"a":[2]},"at":"2024-01-02T03:04:05Z"}})",
      R"({"rec":{"blob":{"a":[1,{"b":null}]},"tag":null,"urls":null}})",
  };
  for (const auto& body : plain) {
    Doc d = Filled();
    // The fast path must accept each plain body by itself; ExpectSame then checks the result
    // through the public Decode against DecodeDocument.
    EXPECT_TRUE(json::detail::StreamDecode(body, d)) << body;
    ExpectSame(body, Filled());
  }
  // Each of these must be refused by the fast path, for the reason in its trailing comment, so
  // that its reading falls to the document reader.
  const std::string doubtful[] = {
      R"({"source_url":"a","source_url":"b"})",   // named twice
      R"({"rec":{"ID":1,"id":2}})",               // exactly and without regard to case
      R"({"rec":{"name":"a"}})",                  // one key, two members
      R"({"rec":{"res":"/r","id":5}})",           // an embedded key shared with the record's own
      R"({"rec":{"state":"y"}})",                 // a type error
      R"({"rec":{"tag":"nocolon"}})",             // a Codec's error
      R"({"source_url":"a",})",                   // a syntax error
      "{\"source_url\":\"bad\xff\"}",             // invalid UTF-8
  };
  // Only the refusal is checked; what StreamDecode left in d along the way is not.
  for (const auto& body : doubtful) {
    Doc d;
    EXPECT_FALSE(json::detail::StreamDecode(body, d)) << body;
  }
}

}  // namespace
