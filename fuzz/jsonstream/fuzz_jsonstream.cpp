// Bodies read both ways: Decode (straight from the parser's events where the
// body is plain) and DecodeDocument (the document reader). Any difference in
// the error text or in the record afterwards aborts, from an empty record and
// from a filled one. Each input is read as it is, and also as the recipe for
// a well-formed document whose keys are mostly the records' own (in any case,
// repeated) and whose values mostly have the members' types.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/json/json.h"
// The Codec types the reader tests use.
#include "../../tests/platform/json/sample_codecs.h"

namespace {

using plomb::json::samples::Blob;
using plomb::json::samples::Tagged;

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

// Every member gets a value other than its default, so if one reader resets, keeps or merges a
// member differently from the other, the encodings differ. "kept" is also among the generated map
// keys, so generated maps can land on a filled entry.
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

// Both readers start from copies of the same record. Comparing the error text and the encoded
// record catches a difference even when both reads fail, since whatever a failed read leaves
// behind is encoded too.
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

// The shape a key's value usually has.
enum class Shape { kAny, kInt, kFloat, kBool, kText, kTime, kTagged, kInts, kBools, kTexts, kIntMap, kBoolsMap,
                   kGrid, kItem, kItems, kItemMap };

struct KeyShape {
  std::string_view key;
  Shape shape;
};
// These are the keys of all three records, plus "other", which none of them declares; blob and
// other take any value.
constexpr KeyShape kKeys[] = {
    {"source_url", Shape::kText}, {"videos", Shape::kItems}, {"one", Shape::kItem}, {"flags", Shape::kBoolsMap},
    {"tag", Shape::kTagged},      {"grid", Shape::kGrid},    {"primative", Shape::kText}, {"res", Shape::kText},
    {"id", Shape::kInt},          {"state", Shape::kInt},    {"port", Shape::kInt},  {"big", Shape::kInt},
    {"on", Shape::kBool},         {"ratio", Shape::kFloat},  {"f", Shape::kFloat},   {"name", Shape::kText},
    {"NAME", Shape::kText},       {"urls", Shape::kTexts},   {"ids", Shape::kInts},  {"bits", Shape::kBools},
    {"counts", Shape::kIntMap},   {"at", Shape::kTime},      {"blob", Shape::kAny},  {"other", Shape::kAny},
};
// Values at and just past the edges of the members' integer types, e.g. 127/128 and -128/-129 for
// the int8_t state, 65535/65536 for the uint16_t port, and both int64 edges. The list also goes
// one past the uint64 maximum and adds forms that are numbers but not integers.
constexpr std::string_view kInts[] = {"0", "-0", "1", "-1", "127", "128", "-128", "-129", "255", "65535", "65536",
                                      "-2147483649", "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                      "18446744073709551616", "1.0", "1e2", "-1.5"};
constexpr std::string_view kBools[] = {"true", "false", "null"};
// The list goes past float's range (1e39) for f and past double's range (1e400) for ratio.
constexpr std::string_view kFloats[] = {"0", "0.1", "-0.0", "1e-7", "3.4e38", "1e39", "1.7976931348623157e308",
                                        "1e400", "5", "-5", "18446744073709551615"};
// Times and tagged values also draw from these texts, which include an empty string, a surrogate
// pair given by escapes and a lone surrogate.
constexpr std::string_view kTexts[] = {"\"\"", "\"a\"", "\"3:abc\"", "\"nocolon\"", "\"2024-01-02T03:04:05.5+08:00\"",
                                       "\"2023-02-29T00:00:00Z\"", "\"\\u00e9\\ud83d\\ude00\"", "\"\\ud800\"", "\"<&>\""};

class Recipe {
 public:
  explicit Recipe(FuzzedDataProvider& p) : p_(p) {}

  std::string Body() {
    std::string out;
    // Nine times in ten the top level is an object built from the record keys. Once the provider's
    // bytes run out, ConsumeIntegralInRange returns its minimum and ConsumeBool returns false, so
    // Body then yields "false": 0 < 9 picks kItem, Value's draw of 0 turns that into kAny, and
    // Any's 0 writes "false".
    Value(p_.ConsumeIntegralInRange(0, 9) < 9 ? Shape::kItem : Shape::kAny, 0, out, true);
    return out;
  }

 private:
  void Value(Shape shape, int depth, std::string& out, bool top = false) {
    // One value in eight, and every value deeper than 6, takes any shape; together with Any's own
    // depth limit this bounds the nesting.
    if (p_.ConsumeIntegralInRange(0, 7) == 0 || depth > 6) shape = Shape::kAny;  // now and then any value
    switch (shape) {
      case Shape::kAny: return Any(depth, out);
      case Shape::kInt: out += Pick(kInts); return;
      case Shape::kFloat: out += Pick(kFloats); return;
      case Shape::kBool: out += Pick(kBools); return;
      case Shape::kText:
      case Shape::kTime:
      case Shape::kTagged: out += Pick(kTexts); return;
      case Shape::kInts: return List(Shape::kInt, depth, out);
      case Shape::kBools: return List(Shape::kBool, depth, out);
      case Shape::kTexts: return List(Shape::kText, depth, out);
      case Shape::kGrid: return List(Shape::kInts, depth, out);
      case Shape::kItems: return List(Shape::kItem, depth, out);
      case Shape::kIntMap: return Map(Shape::kInt, depth, out);
      case Shape::kBoolsMap: return Map(Shape::kBools, depth, out);
      case Shape::kItemMap: return Map(Shape::kItem, depth, out);
      case Shape::kItem: {
        out.push_back('{');
        // Objects get up to 8 keys at the top and up to 4 below. Keys are drawn with replacement,
        // so a key can repeat.
        int n = p_.ConsumeIntegralInRange(0, top ? 8 : 4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          const KeyShape& k = kKeys[p_.ConsumeIntegralInRange<std::size_t>(0, std::size(kKeys) - 1)];
          out.push_back('"');
          for (char c : k.key) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            // Each letter flips case one time in six by toggling the ASCII case bit, e.g. 'n' ^
            // 0x20 gives 'N'. So "name" may arrive as "nAme", or even as "NAME", which is the key
            // of another member.
            out.push_back(letter && p_.ConsumeIntegralInRange(0, 5) == 0 ? static_cast<char>(c ^ 0x20) : c);
          }
          out += "\":";
          Value(k.shape, depth + 1, out);
        }
        out.push_back('}');
        return;
      }
    }
  }
  void Any(int depth, std::string& out) {
    // Past depth 6 only null or false is written, so the recursion ends there.
    switch (depth > 6 ? 0 : p_.ConsumeIntegralInRange(0, 5)) {
      case 0: out += p_.ConsumeBool() ? "null" : "false"; return;
      case 1: out += Pick(kInts); return;
      case 2: out += Pick(kFloats); return;
      case 3: out += Pick(kTexts); return;
      case 4: return List(Shape::kAny, depth, out);
      default: return Map(Shape::kAny, depth, out);
    }
  }
  void List(Shape e, int depth, std::string& out) {
    out.push_back('[');
    // Lists and maps hold at most three elements.
    int n = p_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      Value(e, depth + 1, out);
    }
    out.push_back(']');
  }
  void Map(Shape e, int depth, std::string& out) {
    // These include keys that differ only in case, one that Filled already uses, and "id". They
    // are picked with replacement, so duplicates occur.
    static constexpr std::string_view kMapKeys[] = {"\"a\"", "\"b\"", "\"A\"", "\"kept\"", "\"id\""};
    out.push_back('{');
    int n = p_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out += Pick(kMapKeys);
      out.push_back(':');
      Value(e, depth + 1, out);
    }
    out.push_back('}');
  }
  template <std::size_t N>
  std::string_view Pick(const std::string_view (&from)[N]) {
    // Returns the entry chosen by the next bytes; an exhausted provider yields the first entry.
    return from[p_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  }

  FuzzedDataProvider& p_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Built once and then copied in each Compare call.
  static const Doc kFilled = Filled();
  Compare(body, Doc{});
  Compare(body, kFilled);
  // The provider reads the same bytes again from the start, independent of the raw reads above.
  FuzzedDataProvider p(data, size);
  std::string made = Recipe(p).Body();
  Compare(made, Doc{});
  Compare(made, kFilled);
  return 0;
}
