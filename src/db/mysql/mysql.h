#pragma once
// The MySQL / MariaDB dialect: back-quoted identifiers, "?" placeholders,
// error numbers translated into the layer's named errors, and capability
// flags read from the server version.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include <vector>

#include "platform/orm/dialector.h"
#include "platform/sql/dialect.h"

namespace plomb::db::mysql {

struct Config {
  std::string ServerVersion;
  bool DisableWithReturning = false;
  bool DisableDatetimePrecision = false;
  bool DontSupportRenameIndex = false;
  bool DontSupportRenameColumn = false;
  bool DontSupportForShareClause = false;
  bool DontSupportNullAsDefaultValue = false;
  bool DontSupportRenameColumnUnique = false;
  bool DontSupportDropConstraint = false;
  // Set from the version: the server understands RETURNING (MariaDB 10.5+).
  bool WithReturning = false;
  // Column length of text fields without a size; 0: none.
  unsigned DefaultStringSize = 0;
  // Fractional-second digits of time columns and the clock; unset: 0.
  std::optional<int> DefaultDatetimePrecision;
};

class Dialector final : public orm::Dialector {
 public:
  Config config;
  // The character set and collation tables are made with (set on the copy a
  // migrator works with).
  std::string CharSet;
  std::string Collation;

  // Records the server's answer to SELECT VERSION() and sets the flags.
  void Initialize(std::string_view server_version);

  std::string_view Name() const override { return "mysql"; }
  Status QuoteTo(std::string& out, std::string_view ident) const override;
  void BindVarTo(std::string& out, int) const override { out.push_back('?'); }
  bool InsertReturnsId() const override { return false; }
  Error Translate(const Error& e) const override;
  Status SavePoint(sql::Conn& c, std::string_view name) const override;
  Status RollbackTo(sql::Conn& c, std::string_view name) const override;

  // Installs the clock of the configured precision unless one is set.
  void Apply(orm::Config& c) const override;
  std::string DataTypeOf(orm::Field& field) const override;
  // Texts go in single quotes with ' and \ doubled.
  std::string Explain(std::string_view sql, std::span<const sql::Value> vars) const override;
  std::string Literal(const sql::Value& v) const override;
  // The schema migrator, over a copy of this dialect carrying the character
  // set and collation of the handle's table options.
  std::unique_ptr<orm::Migrator> Migrator(const orm::Handle& handle) const override;
  // "CHARACTER SET <set> COLLATE <collation>".
  std::string getCharSetAndCollate() const;
};

// Each type name with the names the server may report for it.
const std::vector<std::string>& TypeAliases(const std::string& type);

// The CHARSET= and COLLATE= values of a table-options text; both must be
// there, else "utf8mb4" and "utf8mb4_bin".
std::pair<std::string, std::string> getCharSetAndCollation(std::string_view table_options);

// Error numbers 1062, 1451/1452 and 1146 become the duplicated-key, foreign-key
// and table-not-found errors; everything else is returned unchanged.
Error ErrorTranslate(const Error& e);

// True when version is the same as or later than min ("10.11.2-MariaDB-1"
// against "10.5" is true, "10.4.32-MariaDB" false).
bool CheckVersion(std::string_view version, std::string_view min);

// A clock giving the current time rounded to 10^-precision seconds, halfway
// up; precision 0 gives whole seconds. Above 9 the time is not rounded.
std::function<std::chrono::system_clock::time_point()> NowFunc(int precision);
std::chrono::system_clock::time_point RoundTime(std::chrono::system_clock::time_point t, int precision);

}  // namespace plomb::db::mysql
