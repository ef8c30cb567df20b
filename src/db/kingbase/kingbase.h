#pragma once
// The KingbaseES dialect (spoken over the PostgreSQL protocol): double-quoted
// identifiers, numbered placeholders, SQLSTATE codes translated into the
// layer's named errors. Also the client's "?" to "$n" rewrite.

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "platform/orm/dialector.h"
#include "platform/orm/expr.h"
#include "platform/sql/dialect.h"

namespace plomb::db::kingbase {

// How the client runs a statement, carried as its first value (the schema
// migrator's table probe asks for the simple protocol).
using QueryExecMode = orm::QueryExecMode;
// "cache statement", "cache describe", "describe exec", "exec",
// "simple protocol"; any other value "invalid".
std::string_view String(QueryExecMode m);

// Dot-joined parts that the server reads as names without quotes: a letter
// or "_" first, then letters, digits, "_" and "$" (bytes above 127 count as
// letters, as the server counts them). Upper-case letters are folded to
// lower case on the way.
bool PlainIdentifiers(std::string_view name);

struct Config {
  // Write identifiers unchanged; only names made of plain identifiers.
  bool WithoutQuotingCheck = false;
  bool WithoutReturning = false;
};

class Dialector final : public orm::Dialector {
 public:
  Config config;

  std::string_view Name() const override { return "kingbase"; }
  Status QuoteTo(std::string& out, std::string_view ident) const override;
  void BindVarTo(std::string& out, int n) const override;
  bool InsertReturnsId() const override { return !config.WithoutReturning; }
  Error Translate(const Error& e) const override;
  // Both report the failure of their statement.
  Status SavePoint(sql::Conn& c, std::string_view name) const override;
  Status RollbackTo(sql::Conn& c, std::string_view name) const override;

  // Identifiers are cut at 63 bytes, the server's limit.
  void Apply(orm::Config& c) const override;
  std::string DataTypeOf(orm::Field& field) const override;
  // Texts go in single quotes with ' doubled; one with a backslash is
  // written E'...' with the backslashes doubled.
  std::string Explain(std::string_view sql, std::span<const sql::Value> vars) const override;
  std::string Literal(const sql::Value& v) const override;
  // The schema migrator; it creates indexes after their table.
  std::unique_ptr<orm::Migrator> Migrator(const orm::Handle& handle) const override;
};

// Each type name with the name the server may report for it.
const std::vector<std::string>& TypeAliases(const std::string& type);

// SQLSTATE 23505, 23503, 42703, 23514 and 42P01 become the duplicated-key,
// foreign-key, invalid-field, check-constraint and table-not-found errors;
// anything else is returned unchanged.
Error ErrorTranslate(const Error& e);

// Replaces each "?" by "$1", "$2", ... in order of appearance (the text is
// not parsed: quotes and comments are no exception). 100 or more "?" are
// refused.
Result<std::string> RewritePlaceholders(std::string_view statement);

}  // namespace plomb::db::kingbase
