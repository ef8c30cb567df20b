#include "platform/orm/expr.h"

#include "platform/orm/dialector.h"

namespace plomb::orm {

namespace {

void AddVar(const sql::Dialect& d, const Arg& a, std::string& out, std::vector<sql::Value>& vars);

void BindValue(const sql::Dialect& d, const sql::Value& v, std::string& out, std::vector<sql::Value>& vars) {
  vars.push_back(v);
  d.BindVarTo(out, static_cast<int>(vars.size()));
}

void AddVar(const sql::Dialect& d, const Arg& a, std::string& out, std::vector<sql::Value>& vars) {
  if (auto* t = std::get_if<TableRef>(&a.v)) {
    d.QuoteTo(out, t->Name);
  } else if (auto* c = std::get_if<ColumnRef>(&a.v)) {
    if (!c->Table.empty()) {
      d.QuoteTo(out, c->Table);
      out.push_back('.');
    }
    d.QuoteTo(out, c->Name);
  } else if (auto* e = std::get_if<Expr>(&a.v)) {
    BuildExpr(d, e->SQL, e->Vars, out, vars);
  } else if (auto* l = std::get_if<List>(&a.v)) {
    if (l->Items.empty()) {
      out.append("(NULL)");
      return;
    }
    out.push_back('(');
    for (size_t i = 0; i < l->Items.size(); ++i) {
      if (i) out.push_back(',');
      AddVar(d, l->Items[i], out, vars);
    }
    out.push_back(')');
  } else if (auto* v = std::get_if<sql::Value>(&a.v)) {
    BindValue(d, *v, out, vars);
  } else if (auto* m = std::get_if<QueryExecMode>(&a.v)) {
    // Only meaningful in front of a statement; anywhere else it is a number.
    BindValue(d, sql::Value(static_cast<int64_t>(*m)), out, vars);
  }
}

}  // namespace

void BuildExpr(const sql::Dialect& d, std::string_view text, const Args& args, std::string& out,
               std::vector<sql::Value>& vars) {
  bool after_paren = false;
  size_t idx = 0;
  for (char ch : text) {
    if (ch == '?' && idx < args.size()) {
      const Arg& a = args[idx++];
      const auto* l = std::get_if<List>(&a.v);
      if (after_paren && l != nullptr) {
        if (l->Items.empty()) {
          BindValue(d, sql::Value(), out, vars);
        } else {
          for (size_t i = 0; i < l->Items.size(); ++i) {
            if (i) out.push_back(',');
            AddVar(d, l->Items[i], out, vars);
          }
        }
      } else {
        AddVar(d, a, out, vars);
      }
      continue;
    }
    after_paren = ch == '(';
    out.push_back(ch);
  }
}

std::optional<std::string> LiteralOfNonText(const sql::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* x = std::get_if<double>(&v)) return fmt::format("{}", *x);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* ts = std::get_if<sql::Timestamp>(&v)) return "'" + sql::FormatLocal(ts->unix_seconds) + "'";
  return std::nullopt;
}

Built BuildStatement(const sql::Dialect& d, std::string_view text, Args args) {
  Built b;
  if (!args.empty() && std::holds_alternative<QueryExecMode>(args.front().v)) {
    b.HasExecMode = true;
    args.erase(args.begin());
  }
  b.SQL.reserve(text.size() + 32);
  BuildExpr(d, text, args, b.SQL, b.Vars);
  return b;
}

}  // namespace plomb::orm
