#pragma once
// What the model layer asks of a database kind beyond the SQL layer's
// dialect: column types of fields, the literal form of values, and the
// schema migrator that belongs to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/orm/expr.h"
#include "platform/orm/schema.h"
#include "platform/sql/dialect.h"

namespace plomb::orm {

class Handle;
class Migrator;

// Settings a dialect adjusts when a handle is opened over it.
struct Config {
  NamingStrategy naming;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The literal of a value that is not a text (NULL, numbers, truth values,
// date-times in quotes); none for a text, whose quoting is the dialect's.
std::optional<std::string> LiteralOfNonText(const sql::Value& v);

class Dialector : public sql::Dialect {
 public:
  virtual void Apply(Config& config) const = 0;
  // Column type of a field; may store what it derives in the field.
  virtual std::string DataTypeOf(Field& field) const = 0;
  virtual Expr DefaultValueOf(const Field&) const { return Expr{"DEFAULT", {}}; }
  // The statement with its values written in as SQL literals. The literals
  // are safe to run: quotes (and, where the server reads them, backslashes)
  // inside texts are escaped.
  virtual std::string Explain(std::string_view sql, std::span<const sql::Value> vars) const = 0;
  // The literal form of one value, as Explain writes it.
  virtual std::string Literal(const sql::Value& v) const = 0;
  virtual std::unique_ptr<orm::Migrator> Migrator(const Handle& handle) const = 0;
};

}  // namespace plomb::orm
