// Arbitrary bytes read both ways: Decode (straight from the parser's events
// where the body is plain) and DecodeDocument (the document reader). Any
// difference in the error text or in the record afterwards aborts, from an
// empty record and from a filled one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json.h"

namespace {

// Its own form "n:text"; a null reads as "was null".
struct Tagged {
  std::string text;
};
// Keeps whatever node it is given, as nlohmann writes it.
struct Blob {
  std::string dumped;
};
struct Head {
  std::string primitive;
  std::string res;
  std::int32_t id = 0;  // "id" also names Item::id
};
struct Item {
  Head head;
  std::int64_t id = 0;
  std::int8_t state = 0;
  std::uint16_t port = 0;
  std::uint64_t big = 0;
  bool on = false;
  double ratio = 0;
  float f = 0;
  std::string name;
  std::string upper;  // "NAME"
  std::optional<std::vector<std::string>> urls;
  std::vector<std::int32_t> ids;
  std::vector<bool> bits;
  std::map<std::string, std::int64_t> counts;
  plomb::json::Time at;
  Tagged tag;
  Blob blob;
};
struct Doc {
  std::string source_url;
  std::vector<Item> videos;
  std::optional<Item> one;
  std::map<std::string, std::vector<bool>> flags;
  std::optional<Tagged> tag;
  std::vector<std::vector<std::int64_t>> grid;
};

}  // namespace

template <>
struct plomb::json::Codec<Tagged> {
  static void Write(Writer& w, const Tagged& t) { w.String(std::to_string(t.text.size()) + ":" + t.text); }
  static plomb::Status Read(const nlohmann::json& j, Tagged& t) {
    if (j.is_null()) {
      t.text = "was null";
      return plomb::Ok();
    }
    if (!j.is_string()) return plomb::Fail("tagged text expected");
    const auto& s = j.get_ref<const std::string&>();
    auto colon = s.find(':');
    if (colon == std::string::npos) return plomb::Fail("no colon in tagged text");
    t.text = s.substr(colon + 1);
    return plomb::Ok();
  }
};
template <>
struct plomb::json::Codec<Blob> {
  static void Write(Writer& w, const Blob& b) { w.String(b.dumped); }
  static plomb::Status Read(const nlohmann::json& j, Blob& b) {
    b.dumped = j.dump();
    return plomb::Ok();
  }
};
template <>
struct plomb::json::Fields<Head> {
  static constexpr auto list =
      std::make_tuple(Field("primative", &Head::primitive), Field("res", &Head::res, OmitEmpty), Field("id", &Head::id));
};
template <>
struct plomb::json::Fields<Item> {
  static constexpr auto list = std::make_tuple(
      Embed(&Item::head), Field("id", &Item::id), Field("state", &Item::state), Field("port", &Item::port),
      Field("big", &Item::big), Field("on", &Item::on), Field("ratio", &Item::ratio), Field("f", &Item::f),
      Field("name", &Item::name), Field("NAME", &Item::upper), Field("urls", &Item::urls), Field("ids", &Item::ids),
      Field("bits", &Item::bits), Field("counts", &Item::counts), Field("at", &Item::at), Field("tag", &Item::tag),
      Field("blob", &Item::blob));
};
template <>
struct plomb::json::Fields<Doc> {
  static constexpr auto list =
      std::make_tuple(Field("source_url", &Doc::source_url), Field("videos", &Doc::videos), Field("one", &Doc::one),
                      Field("flags", &Doc::flags), Field("tag", &Doc::tag), Field("grid", &Doc::grid));
};

namespace {

Doc Filled() {
  Doc d;
  d.source_url = "rtsp://before";
  d.videos.resize(1);
  d.videos[0].name = "kept";
  Item one;
  one.head = {"p", "/r", 3};
  one.id = 99;
  one.state = 3;
  one.port = 8080;
  one.big = 5;
  one.on = true;
  one.ratio = 2.5;
  one.f = 0.5f;
  one.name = "before";
  one.upper = "BEFORE";
  one.urls = std::vector<std::string>{"u"};
  one.ids = {4, 5};
  one.bits = {true};
  one.counts = {{"kept", 1}};
  one.at = plomb::json::Time::FromUnixOffset(1700000000, 5, 3600);
  one.tag.text = "before";
  one.blob.dumped = "before";
  d.one = one;
  d.flags = {{"kept", {true}}};
  d.tag = Tagged{"before"};
  d.grid = {{1}};
  return d;
}

void Compare(std::string_view body, const Doc& start) {
  Doc a = start, b = start;
  auto sa = plomb::json::Decode(body, a);
  auto sb = plomb::json::DecodeDocument(body, b);
  std::string ta = sa ? "ok" : sa.error().What();
  std::string tb = sb ? "ok" : sb.error().What();
  std::string ea = plomb::json::Encode(a), eb = plomb::json::Encode(b);
  if (ta != tb || ea != eb) {
    std::fprintf(stderr, "the two readers differ on %.*s\nDecode:         %s\n  %s\nDecodeDocument: %s\n  %s\n",
                 static_cast<int>(body.size()), body.data(), ta.c_str(), ea.c_str(), tb.c_str(), eb.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const Doc kFilled = Filled();
  Compare(body, Doc{});
  Compare(body, kFilled);
  return 0;
}
