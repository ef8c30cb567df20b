// Arbitrary bytes three ways, each without a crash or a hang:
//  - a statement for the "?" to "$n" rewrite, checked against a plain
//    rewrite of its own;
//  - a YAML "mysql" section for DecodeDBConfig, which must not care about
//    the case of the keys;
//  - NUL-separated "root, path, content, path, content, ..." as migration
//    files: a source that loads holds every file below root exactly once,
//    in version order.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "db/kingbase/kingbase.h"
#include "platform/log/log.h"
#include "platform/migrate/migrate.h"
#include "service/dao/dao.h"

namespace {

void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Expects every '?' to become $1, $2 and so on in order, with no regard to quoting, so "a?b?"
// gives "a$1b$2". Statements with 100 or more marks must be refused instead.
void CheckRewrite(std::string_view stmt) {
  auto got = plomb::db::kingbase::RewritePlaceholders(stmt);
  size_t marks = static_cast<size_t>(std::count(stmt.begin(), stmt.end(), '?'));
  if (marks >= 100) {
    if (got) Fail("100 placeholders accepted", stmt);
    return;
  }
  if (!got) Fail("rewrite refused", got.error().What());
  std::string want;
  int n = 0;
  for (char c : stmt) {
    if (c == '?') want += "$" + std::to_string(++n);
    else want += c;
  }
  if (*got != want) Fail("rewrite differs", *got);
}

// A tuple of references, so that != compares every listed field at once.
auto Tie(const plomb::service::dao::DBConfig& c) {
  return std::tie(c.Type, c.Username, c.Password, c.Database, c.Host, c.Port, c.MaxOpenConn, c.SSLMode, c.ShowSQL,
                  c.Debug, c.AutoMigrate, c.MigrationPath, c.BackupPath, c.Socket);
}

void CheckDBConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception&) {
    // Text that is not YAML has nothing to decode and is skipped.
    return;
  }
  auto c = plomb::service::dao::DecodeDBConfig(root);
  if (!c) {
    if (c.error().What().empty()) Fail("refused section gives no reason", text);
    return;
  }
  if (!root.IsMap()) return;
  // The same section with every key in upper case decodes alike.
  YAML::Node upper(YAML::NodeType::Map);
  std::set<std::string> seen;
  for (const auto& kv : root) {
    // A non-scalar key, or two keys that become equal once upper-cased, leaves no well-defined
    // upper-case copy, so the comparison is skipped.
    if (!kv.first.IsScalar()) return;
    std::string k = kv.first.Scalar();
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (!seen.insert(k).second) return;
    upper[k] = kv.second;
  }
  auto u = plomb::service::dao::DecodeDBConfig(upper);
  if (!u || Tie(*u) != Tie(*c)) Fail("upper-case keys decode differently", text);
}

void CheckMigrations(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\0', pos);
    // An empty input still yields one empty part, so parts[0] always exists as the root.
    parts.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  std::string_view root = parts[0];
  std::vector<plomb::migrate::File> files;
  // The rest pairs up as path and content. A path left without content gets empty content, so
  // "r\0r/f\0x" is root "r" with one file "r/f" holding "x".
  for (size_t i = 1; i < parts.size(); i += 2)
    files.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : std::string_view()});

  auto names = plomb::migrate::ListFiles(files, root);
  if (!std::is_sorted(names.begin(), names.end())) Fail("file list not sorted", text);
  auto src = plomb::migrate::Source::FromFiles(files, root);
  if (!src) {
    if (src.error().What().empty()) Fail("refused files give no reason", text);
    return;
  }
  // A source that loads from files but lists none below root is treated as a fault.
  if (names.empty()) Fail("no files below root loaded", text);
  size_t scripts = 0;
  // Starting below zero admits version 0. The strict comparison makes a repeated version fail.
  int64_t last = -1;
  for (const auto& m : src->migrations()) {
    if (m.version <= last) Fail("versions out of order", text);
    last = m.version;
    if (!m.has_up && !m.has_down) Fail("migration without a script", text);
    // Each migration adds one count for an up script and one for a down script. The sum must match
    // the listed files, so a file dropped or used twice shows up.
    scripts += m.has_up + m.has_down;
    // Find must return this very element, not an equal copy.
    if (src->Find(m.version) != &m) Fail("Find misses a version", text);
  }
  if (scripts != names.size()) Fail("files lost or counted twice", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plomb::log::SetLevel(plomb::log::Level::Fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // All three checks run on every input, each reading the same bytes its own way.
  CheckRewrite(text);
  CheckDBConfig(text);
  CheckMigrations(text);
  return 0;
}
