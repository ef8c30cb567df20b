// Arbitrary bytes into the JSON reader: no crash, no hang, and whatever it
// accepts writes back to a body that reads back to the same value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace {

struct Head {
  std::string primitive;
  std::string res;
};
// Members span signed and unsigned integer widths, bool, double, text, optional, vector, map and
// time, so a single body can reach each of these codecs.
struct Item {
  std::int64_t id = 0;
  std::int8_t state = 0;
  std::int32_t pid = 0;
  std::uint16_t port = 0;
  std::uint64_t big = 0;
  bool on = false;
  double ratio = 0;
  std::string name;
  std::optional<std::vector<std::string>> urls;
  std::vector<std::int32_t> ids;
  std::map<std::string, std::int64_t> counts;
  plomb::json::Time created_at;
};
struct Doc {
  Head head;
  std::string source_url;
  std::vector<Item> videos;
  std::optional<Item> one;
  std::map<std::string, std::vector<bool>> flags;
};

}  // namespace

template <>
struct plomb::json::Fields<Head> {
  static constexpr auto list = std::make_tuple(Field("primative", &Head::primitive), Field("res", &Head::res, OmitEmpty));
};
template <>
struct plomb::json::Fields<Item> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Item::id), Field("state", &Item::state), Field("pid", &Item::pid), Field("port", &Item::port),
      Field("big", &Item::big), Field("on", &Item::on), Field("ratio", &Item::ratio), Field("name", &Item::name),
      Field("urls", &Item::urls), Field("ids", &Item::ids), Field("counts", &Item::counts),
      Field("created_at", &Item::created_at));
};
template <>
struct plomb::json::Fields<Doc> {
  // Head is given through Embed rather than under a key of its own.
  static constexpr auto list =
      std::make_tuple(Embed(&Doc::head), Field("source_url", &Doc::source_url), Field("videos", &Doc::videos),
                      Field("one", &Doc::one), Field("flags", &Doc::flags));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)plomb::json::ReadTopString(body, "primative");
  Doc doc;
  // Bodies the reader rejects end the case; only accepted ones are round-tripped.
  if (!plomb::json::Decode(body, doc)) return 0;
  // The round trip starts from the written body, not the input, because the input's spacing and
  // key order need not survive. The records have no comparison of their own, so two encodings are
  // compared as text.
  std::string once = plomb::json::Encode(doc);
  Doc again;
  auto st = plomb::json::Decode(once, again);
  if (!st) {
    std::fprintf(stderr, "written body does not read back: %s\n%s\n", st.error().What().c_str(), once.c_str());
    std::abort();
  }
  std::string twice = plomb::json::Encode(again);
  // A second encoding that differs from the first means the first did not carry the whole value.
  if (once != twice) {
    std::fprintf(stderr, "round trip differs:\n%s\n%s\n", once.c_str(), twice.c_str());
    std::abort();
  }
  return 0;
}
