#pragma once
// What differs between the SQL servers, as the statement builder and the
// store need it: identifier quoting, placeholders, how an insert reports its
// new id, error translation and save points. One implementation per kind of
// database lives above this library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace plomb::sql {

// Appends an identifier quoted with `quote`: each dot-separated part goes
// between quotes; quotes already around a part serve as its quoting, quotes
// inside a part are doubled. Both servers quote this way, with their own
// quote character.
//
// The text written is identifiers only: a name with no such reading (an
// empty part, a quoted part that is not closed or has text after its closing
// quote, a NUL byte) is refused and nothing is appended.
[[nodiscard]] Status QuoteIdentifierTo(std::string& out, std::string_view ident, char quote);

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view Name() const = 0;
  // Appends the identifier, quoted ("db.table" quotes each part); a name
  // that cannot be written as identifiers only is refused, nothing appended.
  [[nodiscard]] virtual Status QuoteTo(std::string& out, std::string_view ident) const = 0;
  // Appends the placeholder of the statement's n-th value (n from 1).
  virtual void BindVarTo(std::string& out, int n) const = 0;
  // True when an insert reports its new id through "RETURNING <id>" rows;
  // false when the client reports the last insert id.
  virtual bool InsertReturnsId() const = 0;
  // Maps server errors onto the named errors (duplicated key, missing table,
  // ...); anything unknown comes back unchanged.
  virtual Error Translate(const Error& e) const = 0;
  virtual Status SavePoint(Conn& c, std::string_view name) const = 0;
  virtual Status RollbackTo(Conn& c, std::string_view name) const = 0;
};

// Builds one statement: SQL text from fixed pieces and quoted identifiers,
// and the values bound to its placeholders, in order.
class Stmt {
 public:
  explicit Stmt(const Dialect& d) : d_(&d) { sql_.reserve(160); }
  // A statement whose text was built before (with its placeholders); its
  // values are then added with Arg, in placeholder order.
  Stmt(const Dialect& d, std::string prebuilt) : d_(&d), sql_(std::move(prebuilt)) {}
  // The same over a text kept elsewhere, read in place (not copied): it must
  // outlive the statement. Appending to the statement copies it first.
  static Stmt Over(const Dialect& d, const std::string& kept) {
    Stmt s(d, std::string());
    s.kept_ = &kept;
    return s;
  }
  Stmt& Arg(Value v) {
    args_.push_back(std::move(v));
    return *this;
  }
  Stmt& Raw(std::string_view text) { Own().append(text); return *this; }
  // A refused name makes the statement fail before it is sent (see error).
  Stmt& Ident(std::string_view name) {
    if (auto st = d_->QuoteTo(Own(), name); !st && !error_) error_ = st.error();
    return *this;
  }
  Stmt& Bind(Value v) {
    args_.push_back(std::move(v));
    d_->BindVarTo(Own(), static_cast<int>(args_.size()));
    return *this;
  }
  // "(p1,p2,...)": the caller handles the empty list (never "IN ()").
  template <typename T>
  Stmt& BindList(std::span<const T> values) {
    sql_.push_back('(');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) sql_.push_back(',');
      Bind(Value(static_cast<int64_t>(values[i])));
    }
    sql_.push_back(')');
    return *this;
  }
  const std::string& sql() const { return kept_ ? *kept_ : sql_; }
  std::span<const Value> args() const { return args_; }
  const Dialect& dialect() const { return *d_; }
  // The first name refused while the text was built; such a statement is
  // never run.
  const std::optional<Error>& error() const { return error_; }

 private:
  std::string& Own() {
    if (kept_) sql_ = *std::exchange(kept_, nullptr);
    return sql_;
  }

  const Dialect* d_;
  const std::string* kept_ = nullptr;  // the text when read in place
  std::string sql_;
  std::vector<Value> args_;
  std::optional<Error> error_;
};

}  // namespace plomb::sql
