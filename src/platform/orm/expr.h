#pragma once
// Statement text with "?" markers and the arguments that fill them, and the
// writer that turns both into the final text and its bound values:
//   - every "?" takes the next argument, inside quotes too; "??" is two
//     markers; a "?" left over when the arguments run out stays literal;
//   - a table or column reference is written quoted by the dialect, and a
//     name it refuses fails the whole statement;
//   - an Expr is written as its own text with its own arguments, and the
//     numbering of bound values goes on through it;
//   - a List is "(a,b)", except right after "(" where it is "a,b"; an empty
//     list is "(NULL)";
//   - any other value is bound: the dialect writes its marker.
// A leading QueryExecMode argument of a statement is neither numbered nor
// sent (the client runs every statement the same way).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/dialect.h"
#include "platform/sql/sql.h"

namespace plomb::orm {

// How a client should run a statement; carried as a statement's first value.
enum class QueryExecMode : int32_t {
  kCacheStatement = 1,
  kCacheDescribe = 2,
  kDescribeExec = 3,
  kExec = 4,
  kSimpleProtocol = 5,
};

struct TableRef {
  std::string Name;
};

struct ColumnRef {
  std::string Name;
  std::string Table;  // optional qualifier
};

struct Arg;

struct Expr {
  std::string SQL;
  std::vector<Arg> Vars;
};

struct List {
  std::vector<Arg> Items;
};

struct Arg {
  std::variant<sql::Value, TableRef, ColumnRef, Expr, List, QueryExecMode> v;

  Arg(sql::Value x) : v(std::move(x)) {}  // NOLINT: values are the common case
  Arg(std::string x) : v(sql::Value(std::move(x))) {}
  Arg(const char* x) : v(sql::Value(std::string(x))) {}
  Arg(int64_t x) : v(sql::Value(x)) {}
  Arg(int x) : v(sql::Value(static_cast<int64_t>(x))) {}
  Arg(bool x) : v(sql::Value(x)) {}
  Arg(double x) : v(sql::Value(x)) {}
  Arg(TableRef x) : v(std::move(x)) {}
  Arg(ColumnRef x) : v(std::move(x)) {}
  Arg(Expr x) : v(std::move(x)) {}
  Arg(List x) : v(std::move(x)) {}
  Arg(QueryExecMode x) : v(x) {}
};

using Args = std::vector<Arg>;

// The final text and values of one statement.
struct Built {
  std::string SQL;
  std::vector<sql::Value> Vars;
  bool HasExecMode = false;
};

// Writes text with its markers filled from args, appending bound values to
// vars (markers numbered after what vars already holds). Fails on a name the
// dialect refuses to quote.
Status BuildExpr(const sql::Dialect& d, std::string_view text, const Args& args, std::string& out,
                 std::vector<sql::Value>& vars);

// A whole statement (a leading QueryExecMode is taken off first).
Result<Built> BuildStatement(const sql::Dialect& d, std::string_view text, Args args);

}  // namespace plomb::orm
