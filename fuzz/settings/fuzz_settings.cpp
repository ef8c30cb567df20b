// Arbitrary bytes as the settings file: no crash, no hang, and every plain
// top-level key of a file that loads reads back as written, by the store and
// by FindChild. The first line is also tried as a key of the parsed map.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace {

std::string g_dir;
std::string g_file;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool InEnvironment(const std::string& key) {
  std::string up = key;
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  const char* v = std::getenv(up.c_str());
  return v != nullptr && *v != '\0';
}

void Fail(const char* what, const std::string& key) {
  std::fprintf(stderr, "%s: key \"%s\"\n", what, key.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plomb::log::SetLevel(plomb::log::Level::Fatal);
  char tmpl[] = "/tmp/fuzz_settings.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  g_file = g_dir + "/config.yaml";
  std::atexit([] {
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(text.data(), 1, size, f) != size) std::abort();
  std::fclose(f);

  plomb::settings::ResetForTest();
  auto st = plomb::settings::LoadFile(g_dir);

  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception&) {
    if (st) Fail("the store loaded a file that does not parse", "");
    return 0;
  }
  if (!st) {
    if (st.error().What().empty()) Fail("a refused file gave no reason", "");
    return 0;
  }

  std::string first_line = text.substr(0, text.find('\n'));
  (void)plomb::settings::FindChild(root, first_line);
  (void)plomb::settings::GetString(first_line);
  (void)plomb::settings::GetInt(first_line);
  (void)plomb::settings::GetBool(first_line);
  (void)plomb::settings::Lookup(first_line);
  if (!root.IsMap()) return 0;

  // Keys without a dot belong to the top level only; the first spelling of a
  // name (whatever its case) wins.
  std::set<std::string> seen;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    std::string lower = Lower(key);
    if (!seen.insert(lower).second) continue;
    if (key.empty() || key.find('.') != std::string::npos || key.find('\0') != std::string::npos) continue;
    if (InEnvironment(key)) continue;

    auto child = plomb::settings::FindChild(root, key);
    if (!child) Fail("FindChild misses a key of the map", key);
    auto stored = plomb::settings::Lookup(key);
    if (!stored) Fail("Lookup misses a key of the file", key);
    if (kv.second.IsScalar()) {
      if (plomb::settings::GetString(key) != kv.second.Scalar()) Fail("GetString differs from the file", key);
      if (plomb::settings::GetString(lower) != kv.second.Scalar()) Fail("lookup is not case-blind", key);
    } else if (!plomb::settings::GetString(key).empty()) {
      Fail("a section reads as a text", key);
    }
    (void)plomb::settings::GetInt(key);
    (void)plomb::settings::GetBool(key);
  }
  return 0;
}
