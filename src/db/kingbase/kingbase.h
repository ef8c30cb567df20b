#pragma once
// The KingbaseES dialect (spoken over the PostgreSQL protocol): double-quoted
// identifiers, numbered placeholders, SQLSTATE codes translated into the
// layer's named errors. Also the client's "?" to "$n" rewrite.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/dialect.h"

namespace plomb::db::kingbase {

struct Config {
  bool WithoutQuotingCheck = false;  // write identifiers unchanged
  bool WithoutReturning = false;
};

class Dialector final : public sql::Dialect {
 public:
  Config config;

  std::string_view Name() const override { return "kingbase"; }
  void QuoteTo(std::string& out, std::string_view ident) const override;
  void BindVarTo(std::string& out, int n) const override;
  bool InsertReturnsId() const override { return !config.WithoutReturning; }
  Error Translate(const Error& e) const override;
  // Both report the failure of their statement.
  Status SavePoint(sql::Conn& c, std::string_view name) const override;
  Status RollbackTo(sql::Conn& c, std::string_view name) const override;
};

// SQLSTATE 23505, 23503, 42703, 23514 and 42P01 become the duplicated-key,
// foreign-key, invalid-field, check-constraint and table-not-found errors;
// anything else is returned unchanged.
Error ErrorTranslate(const Error& e);

// Replaces each "?" by "$1", "$2", ... in order of appearance (the text is
// not parsed: quotes and comments are no exception). 100 or more "?" are
// refused.
Result<std::string> RewritePlaceholders(std::string_view statement);

}  // namespace plomb::db::kingbase
