/*
 * Implements Handle. Derived handles copy the small per-handle state and share one Shared block
 * that holds the pool, dialect, config, recorder and context. A statement goes first through
 * Record, which builds it with BuildStatement and reports it to the recorder, then through Run,
 * which sends it to the connection held by Connection, if any, or else to the pool. RunWithValue
 * checks every name a model value may quote and binds the value to a Statement under the model's
 * mutex, and ReorderModels puts referenced tables first.
 */
#include "platform/orm/handle.h"

#include <algorithm>
#include <cctype>

#include "platform/orm/migrator.h"

namespace plomb::orm {

std::optional<EnumInfo> getEnumInfo(const ModelValue& value) {
  // Both functions need a by-value model that sets the function; otherwise the result is nullopt
  // or empty text.
  if (!value.by_value || !value.model || !value.model->EnumInfoFn) return std::nullopt;
  return value.model->EnumInfoFn();
}

std::string getTableComment(const ModelValue& value) {
  if (!value.by_value || !value.model || !value.model->TableCommentFn) return "";
  return value.model->TableCommentFn();
}

Result<std::string> Statement::Quote(std::string_view name) const {
  std::string out;
  // Quotes into a fresh string and passes the dialect's refusal on as the error.
  if (auto st = dialect->QuoteTo(out, name); !st) return tl::unexpected(st.error());
  return out;
}

std::optional<int64_t> OptionalInt(const sql::Row& r, size_t i) {
  // A NULL and a value that Int cannot read both give nullopt.
  if (r.IsNull(i)) return std::nullopt;
  auto v = r.Int(i);
  if (!v) return std::nullopt;
  return *v;
}

int ColumnIndex(const sql::Rows& rows, std::string_view name) {
  for (size_t i = 0; i < rows.columns.size(); ++i) {
    const std::string& c = rows.columns[i];
    // Compares character by character through std::tolower, so "Column_Name" matches
    // "column_name"; the first match wins.
    if (c.size() == name.size() && std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  }
  return -1;
}

namespace {
// Every name a statement of the value may quote. Checked before the step, so
// an operation never runs some of its statements and then meets a name the
// dialect refuses.
Status CheckNames(const sql::Dialect& d, const Statement& stmt) {
  std::string scratch;
  // One scratch string is reused for every quote; only the status matters.
  auto check = [&](std::string_view name) {
    scratch.clear();
    return d.QuoteTo(scratch, name);
  };
  // A table expression is written as text, so only a plain table name is checked.
  if (stmt.TableExpr.empty())
    if (auto st = check(stmt.Table); !st) return st;
  if (stmt.Schema == nullptr) return Ok();
  const Model& m = *stmt.Schema;
  // Ignored fields are never written, so they are not checked.
  for (const auto& f : m.Fields)
    if (!f->IgnoreMigration)
      if (auto st = check(f->DBName); !st) return st;
  for (const auto& idx : m.ParseIndexes())
    if (auto st = check(idx.Name); !st) return st;
  for (const auto& u : m.ParseUniqueConstraints())
    if (auto st = check(u.Name); !st) return st;
  for (const auto& c : m.ParseCheckConstraints())
    if (auto st = check(c.Name); !st) return st;
  // A foreign key quotes its name, its referenced table and both column lists.
  for (const auto& fk : m.ForeignKeys) {
    if (auto st = check(fk.Name); !st) return st;
    if (auto st = check(fk.RefTable); !st) return st;
    for (const auto& c : fk.Columns)
      if (auto st = check(c); !st) return st;
    for (const auto& c : fk.RefColumns)
      if (auto st = check(c); !st) return st;
  }
  return Ok();
}
}  // namespace

Handle::Handle(sql::DB& pool, std::shared_ptr<const Dialector> dialect) : shared_(std::make_shared<Shared>()) {
  shared_->pool = &pool;
  shared_->dialect = std::move(dialect);
  // The dialect writes its settings into the shared config once, and every derived handle sees
  // them.
  shared_->dialect->Apply(shared_->config);
}

// Keeps DryRun, TableOptions and any held connection, so a session made inside Connection still
// uses that connection.
Handle Handle::Session() const {
  Handle h = *this;
  h.table_.clear();
  h.limit_ = -1;
  return h;
}

Handle Handle::Table(std::string name) const {
  Handle h = *this;
  h.table_ = std::move(name);
  return h;
}

Handle Handle::Limit(int n) const {
  Handle h = *this;
  h.limit_ = n;
  return h;
}

Result<Built> Handle::Record(std::string_view sql, Args args) const {
  auto b = BuildStatement(*shared_->dialect, sql, std::move(args));
  // The recorder sees every statement that builds, dry-run ones included, because Exec and Raw
  // call this before they check DryRun. A build failure is neither recorded nor run.
  if (b && shared_->recorder) shared_->recorder(b->SQL, b->Vars);
  return b;
}

Result<sql::Rows> Handle::Run(const Built& b, bool query) const {
  const Dialector& d = *shared_->dialect;
  // Errors from the held connection are translated by the dialect; pool errors are passed on as
  // they are. An exec returns an empty Rows.
  if (held_ && held_->conn != nullptr) {
    if (query) {
      auto r = held_->conn->Query(b.SQL, b.Vars, sql::Cache::kNo);
      if (!r) return tl::unexpected(d.Translate(r.error()));
      return r;
    }
    auto r = held_->conn->Exec(b.SQL, b.Vars, sql::Cache::kNo);
    if (!r) return tl::unexpected(d.Translate(r.error()));
    return sql::Rows{};
  }
  sql::Stmt st(d, b.SQL);
  for (const auto& v : b.Vars) st.Arg(v);
  if (query) return shared_->pool->Query(shared_->ctx, st, sql::Cache::kNo);
  auto r = shared_->pool->Exec(shared_->ctx, st, sql::Cache::kNo);
  if (!r) return tl::unexpected(r.error());
  return sql::Rows{};
}

Status Handle::Exec(std::string_view sql, Args args) const {
  auto b = Record(sql, std::move(args));
  if (!b) return tl::unexpected(b.error());
  // In dry run the statement is recorded but never sent.
  if (DryRun) return Ok();
  auto r = Run(*b, false);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

Result<sql::Rows> Handle::Raw(std::string_view sql, Args args) const {
  auto b = Record(sql, std::move(args));
  if (!b) return tl::unexpected(b.error());
  if (DryRun) return sql::Rows{};
  return Run(*b, true);
}

Result<std::optional<sql::Row>> Handle::RawRow(std::string_view sql, Args args) const {
  auto r = Raw(sql, std::move(args));
  if (!r) return tl::unexpected(r.error());
  // No rows, as in dry run, gives an empty optional rather than an error.
  if (r->rows.empty()) return std::optional<sql::Row>();
  return std::optional<sql::Row>(std::move(r->rows.front()));
}

Result<sql::Rows> Handle::Rows(std::optional<QueryExecMode> mode) const {
  Args args;
  // The mode goes first so that BuildStatement takes it off. A negative limit writes no LIMIT, and
  // 0 writes LIMIT 0.
  if (mode) args.emplace_back(*mode);
  args.emplace_back(TableRef{table_});
  std::string text = "SELECT * FROM ?";
  if (limit_ >= 0) text += " LIMIT " + std::to_string(limit_);
  return Raw(text, std::move(args));
}

Status Handle::Connection(const std::function<Status(Handle&)>& step) const {
  // A nested call reuses the held connection, so a discard request reaches the outermost call.
  if (held_ && held_->conn != nullptr) {
    Handle h = *this;
    return step(h);
  }
  auto lease = shared_->pool->Acquire(shared_->ctx);
  if (!lease) return tl::unexpected(lease.error());
  Handle h = *this;
  // Held points into the lease; the step and every handle copied from h share it.
  h.held_ = std::make_shared<Held>(Held{&**lease, false});
  Status st = step(h);
  bool discard = h.held_->discard;
  // Clearing conn makes copies of h that outlive the step fall back to the pool instead of using
  // the leased connection.
  h.held_->conn = nullptr;
  if (discard) lease->Discard();
  return st;
}

void Handle::DiscardConnection() const {
  // Outside Connection nothing is held, so the call does nothing.
  if (held_) held_->discard = true;
}

// The migrator gets a fresh session, without this handle's table or limit.
std::unique_ptr<orm::Migrator> Handle::Migrator() const { return shared_->dialect->Migrator(Session()); }

Status Handle::RunWithValue(const ModelValue& value, const std::function<Status(Statement&)>& step) const {
  Statement stmt;
  stmt.dialect = shared_->dialect.get();
  stmt.naming = &shared_->config.naming;
  // A bare table name takes no lock and has no schema.
  if (!value.model) {
    stmt.Table = value.table;
    if (auto st = CheckNames(*stmt.dialect, stmt); !st) return st;
    return step(stmt);
  }
  std::lock_guard lk(value.model->mu);
  // Resolve runs before Table and TableExpr are read, so they follow the naming strategy; the lock
  // stays held for the whole step.
  value.model->Resolve(shared_->config.naming);
  stmt.Schema = value.model.get();
  stmt.Table = value.model->Table;
  stmt.TableExpr = value.model->TableExpr;
  if (auto st = CheckNames(*stmt.dialect, stmt); !st) return st;
  return step(stmt);
}

Arg Handle::CurrentTable(const Statement& stmt) const {
  if (!stmt.TableExpr.empty()) return Expr{stmt.TableExpr, {}};
  return TableRef{stmt.Table};
}

std::vector<ModelValue> Handle::ReorderModels(const std::vector<ModelValue>& values, bool) const {
  // Only models in the list can be placed; a reference to a table outside it
  // is the caller's to have created.
  std::vector<ModelValue> in;
  // Of several values with the same table name, only the first is kept.
  for (const auto& v : values) {
    bool dup = std::any_of(in.begin(), in.end(), [&](const ModelValue& o) { return o.Table() == v.Table(); });
    if (!dup) in.push_back(v);
  }
  // Lists the indices of other listed models that a value's foreign keys reference; a reference to
  // its own table is not a dependency.
  auto deps_of = [&](const ModelValue& v) {
    std::vector<size_t> deps;
    if (!v.model) return deps;
    for (const auto& fk : v.model->ForeignKeys) {
      for (size_t j = 0; j < in.size(); ++j)
        if (in[j].Table() == fk.RefTable && fk.RefTable != v.Table()) deps.push_back(j);
    }
    return deps;
  };
  std::vector<bool> placed(in.size(), false);
  std::vector<ModelValue> out;
  // Each round places the lowest-index model whose dependencies are all placed. Example: for input
  // [A, B] with A referencing B, round one skips A and places B, and round two places A, giving
  // [B, A].
  while (out.size() < in.size()) {
    size_t pick = in.size();
    for (size_t i = 0; i < in.size() && pick == in.size(); ++i) {
      if (placed[i]) continue;
      auto deps = deps_of(in[i]);
      if (std::all_of(deps.begin(), deps.end(), [&](size_t j) { return placed[j]; })) pick = i;
    }
    // A cycle: nothing is free, so the first one left goes next.
    if (pick == in.size()) pick = static_cast<size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin());
    placed[pick] = true;
    out.push_back(in[pick]);
  }
  return out;
}

}  // namespace plomb::orm
