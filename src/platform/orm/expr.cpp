/*
 * Expands a statement template into SQL text plus the ordered list of bound values. BuildExpr
 * copies the text and replaces each '?' with the next Arg. AddVar writes an Arg as a quoted name,
 * nested expression, parenthesised list or placeholder. Recursion shares out and vars, so
 * placeholder numbers keep counting across nested expressions.
 */
#include "platform/orm/expr.h"

#include "platform/orm/dialector.h"

namespace plomb::orm {

namespace {

Status AddVar(const sql::Dialect& d, const Arg& a, std::string& out, std::vector<sql::Value>& vars);

// The value is pushed first so its placeholder takes the new 1-based count: after two values, the
// third is written as placeholder 3.
void BindValue(const sql::Dialect& d, const sql::Value& v, std::string& out, std::vector<sql::Value>& vars) {
  vars.push_back(v);
  d.BindVarTo(out, static_cast<int>(vars.size()));
}

Status AddVar(const sql::Dialect& d, const Arg& a, std::string& out, std::vector<sql::Value>& vars) {
  if (auto* t = std::get_if<TableRef>(&a.v)) return d.QuoteTo(out, t->Name);
  if (auto* c = std::get_if<ColumnRef>(&a.v)) {
    if (!c->Table.empty()) {
      if (auto st = d.QuoteTo(out, c->Table); !st) return st;
      out.push_back('.');
    }
    return d.QuoteTo(out, c->Name);
  }
  if (auto* e = std::get_if<Expr>(&a.v)) return BuildExpr(d, e->SQL, e->Vars, out, vars);
  if (auto* l = std::get_if<List>(&a.v)) {
    // An empty list becomes the text (NULL), so "x IN ?" still parses and matches no row.
    if (l->Items.empty()) {
      out.append("(NULL)");
      return Ok();
    }
    out.push_back('(');
    for (size_t i = 0; i < l->Items.size(); ++i) {
      if (i) out.push_back(',');
      if (auto st = AddVar(d, l->Items[i], out, vars); !st) return st;
    }
    out.push_back(')');
    return Ok();
  }
  if (auto* v = std::get_if<sql::Value>(&a.v)) {
    BindValue(d, *v, out, vars);
  } else if (auto* m = std::get_if<QueryExecMode>(&a.v)) {
    // Only meaningful in front of a statement; anywhere else it is a number.
    BindValue(d, sql::Value(static_cast<int64_t>(*m)), out, vars);
  }
  return Ok();
}

}  // namespace

Status BuildExpr(const sql::Dialect& d, std::string_view text, const Args& args, std::string& out,
                 std::vector<sql::Value>& vars) {
  bool after_paren = false;
  size_t idx = 0;
  for (char ch : text) {
    // A '?' after the last Arg is copied unchanged as text.
    if (ch == '?' && idx < args.size()) {
      const Arg& a = args[idx++];
      const auto* l = std::get_if<List>(&a.v);
      // Directly after '(', a list's items fill the caller's parentheses: "IN (?)" with two items
      // gives two comma-separated placeholders. An empty list binds one NULL value instead.
      if (after_paren && l != nullptr) {
        if (l->Items.empty()) {
          BindValue(d, sql::Value(), out, vars);
        } else {
          for (size_t i = 0; i < l->Items.size(); ++i) {
            if (i) out.push_back(',');
            if (auto st = AddVar(d, l->Items[i], out, vars); !st) return st;
          }
        }
      } else if (auto st = AddVar(d, a, out, vars); !st) {
        return st;
      }
      continue;
    }
    // Reset on every copied character, so only a '?' right after '(' counts.
    after_paren = ch == '(';
    out.push_back(ch);
  }
  return Ok();
}

std::optional<std::string> LiteralOfNonText(const sql::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* x = std::get_if<double>(&v)) return fmt::format("{}", *x);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* ts = std::get_if<sql::Timestamp>(&v)) return "'" + sql::FormatLocal(ts->unix_seconds) + "'";
  return std::nullopt;
}

Result<Built> BuildStatement(const sql::Dialect& d, std::string_view text, Args args) {
  Built b;
  // A leading QueryExecMode marks the whole statement, so it is removed before binding and never
  // becomes a placeholder. args is a copy, so the caller's list is unchanged.
  if (!args.empty() && std::holds_alternative<QueryExecMode>(args.front().v)) {
    b.HasExecMode = true;
    args.erase(args.begin());
  }
  b.SQL.reserve(text.size() + 32);
  if (auto st = BuildExpr(d, text, args, b.SQL, b.Vars); !st) return tl::unexpected(st.error());
  return b;
}

}  // namespace plomb::orm
