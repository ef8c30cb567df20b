// Cost of the JSON layer beside plain nlohmann-json on the same documents:
// a recording record as the MQTT replies carry it and a pull request.
// The figures to compare are Encode/<x> against NlohmannDump/<x> and
// Decode/<x> against NlohmannParse/<x>. NlohmannEvents/<x> is nlohmann's
// parser alone, its events dropped: the least a reader on that parser costs.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.h"
#include "side_by_side.h"

namespace {

// A recording record with fourteen members, and every one of them is listed in Fields<Video>
// below, so each member has a key in the encoded document and is read back by Decode.
struct Video {
  std::int64_t id = 0;
  std::string source_url, index_path, record_path;
  std::int8_t state = 0;
  std::int32_t pid = 0;
  std::string uid;
  std::int8_t archived = 0;
  std::int64_t started_at = 0, ended_at = 0;
  // Both Time members are set through FromUnixOffset in SampleVideo, so they carry a +8 h offset
  // next to their seconds.
  plomb::json::Time created_at, updated_at;
  // SampleVideo fills urls with two entries, so the benchmarks time a real string array and not an
  // empty optional.
  std::optional<std::vector<std::string>> urls;
  std::string url;
};

// Only res is listed in Fields<Head>; primitive has no entry, so the JSON layer is given no key
// for it.
struct Head {
  std::string primitive;
  std::string res;
};
// The request type under test: a Head and a source string.
struct PullVideoReq {
  Head head;
  std::string source_url;
};

}  // namespace

// Specializing plomb::json::Fields is how the JSON layer learns a type's keys. Each entry pairs a
// key with a member pointer, and the keys here repeat the member names.
template <>
struct plomb::json::Fields<Video> {
  // A constexpr tuple, so the key table is fixed at compile time and nothing is built per call.
  static constexpr auto list = std::make_tuple(
      Field("id", &Video::id), Field("source_url", &Video::source_url), Field("index_path", &Video::index_path),
      Field("record_path", &Video::record_path), Field("state", &Video::state), Field("pid", &Video::pid),
      Field("uid", &Video::uid), Field("archived", &Video::archived), Field("started_at", &Video::started_at),
      Field("ended_at", &Video::ended_at), Field("created_at", &Video::created_at),
      Field("updated_at", &Video::updated_at), Field("urls", &Video::urls), Field("url", &Video::url));
};
template <>
struct plomb::json::Fields<Head> {
  // res is marked OmitEmpty; SamplePull sets it to a non-empty path, so the benchmarked document
  // carries the key either way.
  static constexpr auto list = std::make_tuple(Field("res", &Head::res, OmitEmpty));
};
template <>
struct plomb::json::Fields<PullVideoReq> {
  // head goes in through Embed rather than a named Field, so no key of its own is given for it;
  // source_url is an ordinary keyed field.
  static constexpr auto list =
      std::make_tuple(Embed(&PullVideoReq::head), Field("source_url", &PullVideoReq::source_url));
};

namespace {

// Every member gets a non-default value, so the encoded document holds all fourteen keys with
// realistic lengths: long URLs, a 48-character uid and a two-element list.
Video SampleVideo() {
  Video v;
  v.id = 1234567;
  v.source_url = "rtsp://admin@10.20.30.40:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1";
  v.index_path = "/20240102030405-0123456789abcdef0123456789abcdef/index.m3u8";
  v.record_path = "/2024/01/02/20240102030405-0123456789abcdef0123456789abcdef.mp4";
  v.state = 2;
  v.pid = 48211;
  v.uid = "20240102030405-0123456789abcdef0123456789abcdef";
  v.archived = 1;
  v.started_at = 1704164645;
  v.ended_at = 1704168245;
  // 8 * 3600 = 28800 s is the offset argument. created_at has the same seconds as started_at, and
  // updated_at the same as ended_at, 3600 s apart.
  v.created_at = plomb::json::Time::FromUnixOffset(1704164645, 0, 8 * 3600);
  v.updated_at = plomb::json::Time::FromUnixOffset(1704168245, 0, 8 * 3600);
  v.urls = std::vector<std::string>{"http://192.168.1.10:19090/records/2024/01/02/x.mp4",
                                    "http://10.0.0.5:19090/records/2024/01/02/x.mp4"};
  // Derived from record_path, so url reads "/records/2024/01/02/...mp4".
  v.url = "/records" + v.record_path;
  return v;
}

// The small document, set beside the much larger Video record.
PullVideoReq SamplePull() {
  PullVideoReq r;
  r.head.res = "/desk-app/res";
  r.source_url = "rtsp://10.20.30.40:554/Streaming/Channels/101";
  return r;
}

// Only declared; the two specializations below are the only definitions, so instantiating a
// benchmark for any other T fails at link time.
template <typename T>
T Sample();
template <>
Video Sample<Video>() { return SampleVideo(); }
template <>
PullVideoReq Sample<PullVideoReq>() { return SamplePull(); }

// Encodes the same value on every iteration and adds up the output lengths, so bytes per second
// reflects the encoder's real output and not an estimate.
template <typename T>
void Encode(benchmark::State& state) {
  T v = Sample<T>();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = plomb::json::Encode(v);
    bytes += s.size();
    // Without this the compiler could drop the unused string and with it the encode call.
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <typename T>
void Decode(benchmark::State& state) {
  // The body comes from the JSON layer's own Encode, once and outside the loop, so Decode reads
  // exactly what Encode writes and the timing holds only the parse.
  std::string body = plomb::json::Encode(Sample<T>());
  for (auto _ : state) {
    // A fresh T on each iteration starts every decode from default values, so nothing decoded
    // earlier leaks into the next pass; its construction cost is timed too.
    T v;
    auto st = plomb::json::Decode(body, v);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(v);
  }
  // Every iteration reads the whole body, so bytes equal iterations times body size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same document as a ready nlohmann value, dumped.
template <typename T>
void NlohmannDump(benchmark::State& state) {
  // The nlohmann value is built once from the JSON layer's encoding, so both dump benchmarks
  // serialize the same document and only dump() is timed.
  auto doc = nlohmann::json::parse(plomb::json::Encode(Sample<T>()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <typename T>
void NlohmannParse(benchmark::State& state) {
  std::string body = plomb::json::Encode(Sample<T>());
  for (auto _ : state) {
    // Builds a full nlohmann value tree each time; this is the figure set beside Decode.
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Keeps nothing of what the parser reports.
struct DropEvents {
  using Json = nlohmann::json;
  // Each handler returns true, which tells nlohmann's SAX parser to go on, so the run measures
  // tokenizing with no storage.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false here stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The parser over the same bytes as Decode reads them (a pointer range).
template <typename T>
void NlohmannEvents(benchmark::State& state) {
  std::string body = plomb::json::Encode(Sample<T>());
  DropEvents sink;
  for (auto _ : state) {
    // Passing the two char pointers makes nlohmann read a pointer range, the same input form
    // Decode gets from its string_view.
    bool ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sink);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Each benchmark is renamed with an explicit Name so the strings match the pairs listed in main
// exactly.
BENCHMARK_TEMPLATE(Encode, Video)->Name("Encode/Video");
BENCHMARK_TEMPLATE(NlohmannDump, Video)->Name("NlohmannDump/Video");
BENCHMARK_TEMPLATE(Decode, Video)->Name("Decode/Video");
BENCHMARK_TEMPLATE(NlohmannParse, Video)->Name("NlohmannParse/Video");
BENCHMARK_TEMPLATE(NlohmannEvents, Video)->Name("NlohmannEvents/Video");
BENCHMARK_TEMPLATE(Encode, PullVideoReq)->Name("Encode/PullVideoReq");
BENCHMARK_TEMPLATE(NlohmannDump, PullVideoReq)->Name("NlohmannDump/PullVideoReq");
BENCHMARK_TEMPLATE(Decode, PullVideoReq)->Name("Decode/PullVideoReq");
BENCHMARK_TEMPLATE(NlohmannParse, PullVideoReq)->Name("NlohmannParse/PullVideoReq");
BENCHMARK_TEMPLATE(NlohmannEvents, PullVideoReq)->Name("NlohmannEvents/PullVideoReq");

}  // namespace

// RunSideBySide gets pairs of registered names, each compared by time. Decode is set against both
// the full nlohmann parse and the events-only parse, and Encode against dump.
int main(int argc, char** argv) {
  using plomb::bench::Ratio;
  return plomb::bench::RunSideBySide(argc, argv,
                                     {{"Decode/Video", "NlohmannParse/Video", Ratio::kTime},
                                      {"Decode/PullVideoReq", "NlohmannParse/PullVideoReq", Ratio::kTime},
                                      {"Decode/Video", "NlohmannEvents/Video", Ratio::kTime},
                                      {"Decode/PullVideoReq", "NlohmannEvents/PullVideoReq", Ratio::kTime},
                                      {"Encode/Video", "NlohmannDump/Video", Ratio::kTime},
                                      {"Encode/PullVideoReq", "NlohmannDump/PullVideoReq", Ratio::kTime}});
}
