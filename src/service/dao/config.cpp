/*
 * Decodes one settings section into a DBConfig. Each entry's key is lowercased and matched against
 * the known fields, and unknown keys are skipped. Values are read as scalar text and converted by
 * AsInt or AsBool, and the first value that fails to convert fails the whole decode.
 * NewDatabaseConfig looks the section up and always derives MigrationPath from Type.
 */
#include <algorithm>
#include <charconv>
#include <cctype>

#include "platform/settings/settings.h"
#include "service/dao/dao.h"

namespace plomb::service::dao {

namespace {

// Lowercases byte by byte in the C locale sense, leaving non-ASCII bytes as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A key with no value reads as empty text, which AsInt turns into 0 and AsBool into false.
Result<std::string> AsText(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Failf("'{}' expected a text, got a {}", key, n.IsMap() ? "map" : "list");
  return n.Scalar();
}

// "true" and "false" in any case give 1 and 0. Anything else must be a whole decimal integer:
// "12abc", " 12", "+5" and values beyond int64 range all fail.
Result<int64_t> AsInt(const YAML::Node& n, std::string_view key) {
  auto t = AsText(n, key);
  if (!t) return tl::unexpected(t.error());
  std::string s = *t;
  if (s.empty()) return 0;
  std::string l = Lower(s);
  if (l == "true") return 1;
  if (l == "false") return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Failf("cannot parse '{}' as int: \"{}\"", key, s);
  return v;
}

// Beyond the listed words, any whole integer counts: "2" and "-1" are true, "0" is false, and
// "maybe" is an error.
Result<bool> AsBool(const YAML::Node& n, std::string_view key) {
  auto t = AsText(n, key);
  if (!t) return tl::unexpected(t.error());
  std::string l = Lower(*t);
  if (l.empty() || l == "false" || l == "f" || l == "0" || l == "no" || l == "off") return false;
  if (l == "true" || l == "t" || l == "1" || l == "yes" || l == "on") return true;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), v);
  if (ec == std::errc() && p == l.data() + l.size()) return v != 0;
  return Failf("cannot parse '{}' as bool: \"{}\"", key, *t);
}

}  // namespace

// A missing or null section yields the defaults. Keys match regardless of case, so "MaxOpenConn"
// and "maxopenconn" set the same field, and a later duplicate overwrites an earlier one. A
// non-scalar key reads as "" and is skipped.
Result<DBConfig> DecodeDBConfig(const std::optional<YAML::Node>& node) {
  DBConfig c;
  if (!node || !node->IsDefined() || node->IsNull()) return c;
  if (!node->IsMap()) return Fail("expected a map, got a text");
  for (const auto& kv : *node) {
    std::string key = Lower(kv.first.as<std::string>(""));
    const YAML::Node& v = kv.second;
    auto text = [&](std::string& out) -> Status {
      auto r = AsText(v, key);
      if (!r) return tl::unexpected(r.error());
      out = *r;
      return Ok();
    };
    auto integer = [&](int64_t& out) -> Status {
      auto r = AsInt(v, key);
      if (!r) return tl::unexpected(r.error());
      out = *r;
      return Ok();
    };
    auto truth = [&](bool& out) -> Status {
      auto r = AsBool(v, key);
      if (!r) return tl::unexpected(r.error());
      out = *r;
      return Ok();
    };
    Status st = Ok();
    if (key == "type") st = text(c.Type);
    else if (key == "username") st = text(c.Username);
    else if (key == "password") st = text(c.Password);
    else if (key == "database") st = text(c.Database);
    else if (key == "host") st = text(c.Host);
    else if (key == "port") st = integer(c.Port);
    else if (key == "maxopenconn") st = integer(c.MaxOpenConn);
    else if (key == "sslmode") st = text(c.SSLMode);
    else if (key == "showsql") st = truth(c.ShowSQL);
    else if (key == "debug") st = truth(c.Debug);
    else if (key == "automigrate") st = truth(c.AutoMigrate);
    else if (key == "migrationpath") st = text(c.MigrationPath);
    else if (key == "backuppath") st = text(c.BackupPath);
    else if (key == "socket") st = text(c.Socket);
    else if (key == "statementtimeout") st = integer(c.StatementTimeout);
    else if (key == "connwaittimeout") st = integer(c.ConnWaitTimeout);
    else if (key == "iotimeout") st = integer(c.IOTimeout);
    // The partly filled config is dropped along with the error.
    if (!st) return tl::unexpected(st.error());
  }
  return c;
}

Result<DBConfig> NewDatabaseConfig(std::string_view section) {
  auto c = DecodeDBConfig(settings::Lookup(section));
  if (!c) return FailWrap("unmarshal config error: ", c.error());
  // Overrides any migrationpath from the file. For example, Type "mysql" gives
  // "db/migrations/mysql".
  c->MigrationPath = "db/migrations/" + c->Type;
  return c;
}

}  // namespace plomb::service::dao
