/*
 * Checks the code that turns model descriptions into SQL: tag settings, ModelBuilder's fields,
 * keys and generated names, BuildStatement's marker and reference writing, Handle's ordering of
 * models by foreign key and its dry runs, and small text helpers. ShowDialect quotes with back
 * quotes, writes markers as $1, $2 and so on, and passes other input through, so expected strings
 * show only what the shared code did.
 */
#include <gtest/gtest.h>

#include "platform/orm/expr.h"
#include "platform/orm/handle.h"
#include "platform/orm/migrator.h"
#include "platform/orm/schema.h"
#include "platform/orm/text.h"

namespace plomb::orm {
namespace {

// A dialect that shows what the writer did: back quotes, numbered markers.
class ShowDialect : public Dialector {
 public:
  std::string_view Name() const override { return "show"; }
  // QuoteTo returns a Status, so a name sql::QuoteIdentifierTo refuses fails the statement being
  // written; the refused cases in ExprWriter depend on this.
  Status QuoteTo(std::string& out, std::string_view s) const override { return sql::QuoteIdentifierTo(out, s, '`'); }
  // Numbered markers show which value each one took, e.g. an Expr nested after one outer value
  // starts at $2.
  void BindVarTo(std::string& out, int n) const override { out += "$" + std::to_string(n); }
  bool InsertReturnsId() const override { return false; }
  Error Translate(const Error& e) const override { return e; }
  Status SavePoint(sql::Conn&, std::string_view) const override { return Ok(); }
  Status RollbackTo(sql::Conn&, std::string_view) const override { return Ok(); }
  void Apply(Config&) const override {}
  std::string DataTypeOf(Field& f) const override { return f.DataType; }
  std::string Explain(std::string_view s, std::span<const sql::Value>) const override { return std::string(s); }
  std::string Literal(const sql::Value&) const override { return "?"; }
  std::unique_ptr<orm::Migrator> Migrator(const Handle&) const override { return nullptr; }
};

// The cases show the rules: the part before the first colon is trimmed and upper-cased, the rest
// kept as written, colons and spaces included (" size : 64 " gives SIZE with " 64 "); a bare word
// maps to itself upper-cased; empty parts vanish; a backslash keeps a separator inside a value.
TEST(TagSettings, KeysAreUpperCasedAndValuesKeepTheirColons) {
  struct Case {
    std::string tag;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"primaryKey", {{"PRIMARYKEY", "PRIMARYKEY"}}},
      {"autoIncrement:false", {{"AUTOINCREMENT", "false"}}},
      {"type:varchar(10);not null", {{"TYPE", "varchar(10)"}, {"NOT NULL", "NOT NULL"}}},
      {"default:'a:b'", {{"DEFAULT", "'a:b'"}}},
      {" size : 64 ;;", {{"SIZE", " 64 "}}},
      {"comment:a\\;b;unique", {{"COMMENT", "a;b"}, {"UNIQUE", "UNIQUE"}}},
      {"type:", {{"TYPE", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTagSetting(c.tag, ';'), c.want) << c.tag;
}

// "-" drops Secret from the columns, while "-:migration" keeps Note, renamed by column:remark, and
// only marks it IgnoreMigration; other column names are the field name in snake case, VideoURL
// giving video_url.
TEST(ModelBuilder, FieldsTakeTheirSettingsFromTheTag) {
  auto m = ModelBuilder("videos")
               .Field("ID", Kind::kUint, "primaryKey;autoIncrement:false")
               .Field("VideoURL", Kind::kString, "size:255;not null;comment:'the url';default:'x'")
               .Field("Price", Kind::kFloat, "precision:10;scale:2", 64)
               .Field("Secret", Kind::kString, "-")
               .Field("Note", Kind::kString, "-:migration;column:remark;type:text")
               .Build();
  ASSERT_EQ(m->DBNames, (std::vector<std::string>{"id", "video_url", "price", "remark"}));
  Field* id = m->FieldByDBName("id");
  EXPECT_TRUE(id->PrimaryKey);
  EXPECT_FALSE(id->AutoIncrement);
  EXPECT_EQ(id->Tag, "primaryKey;autoIncrement:false");
  EXPECT_EQ(id->DataType, "uint");
  EXPECT_EQ(id->Size, 64);
  Field* url = m->LookUpField("VideoURL");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->Size, 255);
  EXPECT_TRUE(url->NotNull);
  // Comment keeps its quotes while DefaultValue loses them, and the string default also lands in
  // DefaultValueInterface.
  EXPECT_EQ(url->Comment, "'the url'");
  EXPECT_EQ(url->DefaultValue, "x");
  ASSERT_TRUE(url->DefaultValueInterface);
  EXPECT_EQ(std::get<std::string>(*url->DefaultValueInterface), "x");
  Field* price = m->FieldByDBName("price");
  EXPECT_EQ(price->Precision, 10);
  EXPECT_EQ(price->Scale, 2);
  Field* note = m->LookUpField("Note");
  EXPECT_TRUE(note->IgnoreMigration);
  EXPECT_EQ(note->DataType, "text");
  EXPECT_EQ(m->PrimaryFields, std::vector<Field*>{id});
}

// With no field tagged primaryKey, an integer field named ID becomes the primary key with auto
// increment; a string ID is not promoted.
TEST(ModelBuilder, AnIntegerIdIsThePrimaryKeyWhenNoFieldIsTagged) {
  auto m = ModelBuilder("a").Field("ID", Kind::kInt).Field("Name", Kind::kString).Build();
  Field* id = m->FieldByDBName("id");
  EXPECT_TRUE(id->PrimaryKey);
  EXPECT_TRUE(id->AutoIncrement);
  EXPECT_EQ(m->PrimaryFields.size(), 1u);
  auto text_id = ModelBuilder("b").Field("ID", Kind::kString).Build();
  EXPECT_TRUE(text_id->PrimaryFields.empty());
}

// The 70-character table name makes generated names longer than the strategy's limit, so lengths
// and prefixes are checked rather than whole names.
TEST(ModelBuilder, IndexAndConstraintNamesAreCutToTheIdentifierLimit) {
  const std::string long_table(70, 't');
  auto m = ModelBuilder(long_table)
               .Field("ID", Kind::kInt, "primaryKey")
               .Field("Code", Kind::kString, "uniqueIndex;size:8")
               .Field("A", Kind::kInt, "index:idx_ab,priority:2;check:a > 0")
               .Field("B", Kind::kInt, "index:idx_ab,priority:1,sort:desc;unique")
               .Build();
  NamingStrategy ns{63};
  // Names come from the strategy given to Resolve; reading ParseIndexes after a second Resolve
  // below shows the renamed indexes.
  m->Resolve(ns);
  const auto& idx = m->ParseIndexes();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].Name.size(), 63u);
  EXPECT_EQ(idx[0].Class, "UNIQUE");
  EXPECT_EQ(m->FieldByDBName("code")->UniqueIndex, idx[0].Name);
  // idx_ab gathers A and B under one name; priority orders its fields, so B with priority 1 comes
  // first and keeps its sort:desc.
  EXPECT_EQ(idx[1].Name, "idx_ab");
  ASSERT_EQ(idx[1].Fields.size(), 2u);
  EXPECT_EQ(idx[1].Fields[0].field->DBName, "b");
  EXPECT_EQ(idx[1].Fields[0].Sort, "desc");
  ASSERT_EQ(m->ParseCheckConstraints().size(), 1u);
  EXPECT_EQ(m->ParseCheckConstraints()[0].Constraint, "a > 0");
  EXPECT_EQ(m->ParseCheckConstraints()[0].Name.size(), 63u);
  // "unique" on B gives a unique constraint named from uni_, the table and the column, cut like
  // the rest.
  ASSERT_EQ(m->ParseUniqueConstraints().size(), 1u);
  EXPECT_TRUE(m->ParseUniqueConstraints()[0].Name.starts_with("uni_ttt"));
  // LookIndex points into the same list ParseIndexes returned, so the addresses compare equal.
  EXPECT_EQ(m->LookIndex("Code"), &idx[0]);
  // Another limit gives other names; short names stay as they are.
  m->Resolve(NamingStrategy{});
  EXPECT_EQ(m->ParseIndexes()[0].Name.size(), 64u);
  EXPECT_EQ(NamingStrategy{}.UniqueName("users", "email"), "uni_users_email");
  // The dot in "a.b" becomes an underscore and CreatedAt becomes created_at.
  EXPECT_EQ(NamingStrategy{}.IndexName("a.b", "CreatedAt"), "idx_a_b_created_at");
}

// Builds with a fresh ShowDialect and returns the SQL, or "refused: " plus the error text so
// refused cases can be checked by prefix; bound values are copied out only when vars is given.
std::string Write(std::string_view text, Args args, std::vector<sql::Value>* vars = nullptr) {
  ShowDialect d;
  auto b = BuildStatement(d, text, std::move(args));
  if (!b) return "refused: " + b.error().What();
  if (vars) *vars = b->Vars;
  return b->SQL;
}

TEST(ExprWriter, MarkersFollowTheRules) {
  struct Case {
    std::string text;
    Args args;
    std::string want;
    size_t values;
  } cases[] = {
      {"a = ? AND b = ?", {1, "x"}, "a = $1 AND b = $2", 2},
      {"x = '?' AND y = ?", {1, 2}, "x = '$1' AND y = $2", 2},
      {"? ?", {TableRef{"db.t"}, ColumnRef{"c", "t"}}, "`db`.`t` `t`.`c`", 0},
      {"REFERENCES ??", {TableRef{"t"}, List{{ColumnRef{"a", ""}, ColumnRef{"b", ""}}}}, "REFERENCES `t`(`a`,`b`)", 0},
      {"IN ?", {List{{1, 2}}}, "IN ($1,$2)", 2},
      {"IN (?)", {List{{1, 2}}}, "IN ($1,$2)", 2},
      {"IN ?", {List{}}, "IN (NULL)", 0},
      {"a = ? AND ?", {1, Expr{"b = ? OR c = ?", {2, 3}}}, "a = $1 AND b = $2 OR c = $3", 3},
      {"left ? over ?", {1}, "left $1 over ?", 1},
      {"no markers", {1}, "no markers", 0},
      {"SELECT * FROM ? LIMIT 1", {QueryExecMode::kSimpleProtocol, TableRef{"t"}}, "SELECT * FROM `t` LIMIT 1", 0},
      {"? = ?", {QueryExecMode::kExec, 7, 8}, "$1 = $2", 2},
  };
  for (const auto& c : cases) {
    std::vector<sql::Value> vars;
    EXPECT_EQ(Write(c.text, c.args, &vars), c.want) << c.text;
    EXPECT_EQ(vars.size(), c.values) << c.text;
  }
  // A name the dialect refuses fails the whole statement, wherever it sits.
  const Args refused[] = {
      {TableRef{"`. , victim --"}},
      {ColumnRef{"c", "a..b"}},
      {Expr{"x = ?", {ColumnRef{".c", ""}}}},
      {List{{ColumnRef{"a", ""}, ColumnRef{"`b", ""}}}},
  };
  // The refused name sits each time in another place: a bare TableRef, the table part of a
  // ColumnRef, a value inside an Expr, and an element of a List.
  for (const auto& args : refused)
    EXPECT_TRUE(Write("DROP ? CASCADE", args).starts_with("refused: refused identifier")) << Write("DROP ? CASCADE", args);
}

// Neither test below reaches a server: ReorderModels works on the models alone and the dry run
// only records.
class HandleTest : public ::testing::Test {
 protected:
  HandleTest() : pool_(sql::ConnectParams{}, std::make_shared<ShowDialect>(), 1), h_(pool_, std::make_shared<ShowDialect>()) {}
  std::vector<std::string> Order(const Models& in) {
    std::vector<std::string> out;
    for (const auto& v : h_.ReorderModels(in, false)) out.push_back(v.Table());
    return out;
  }
  sql::DB pool_;
  Handle h_;
};

TEST_F(HandleTest, ReorderModelsPutsReferencedTablesFirst) {
  auto users = ModelBuilder("users").Field("ID", Kind::kInt).Build();
  auto orders = ModelBuilder("orders").Field("ID", Kind::kInt).Field("UserID", Kind::kInt)
                    .ForeignKey({"user_id"}, "users", {"id"}).Build();
  auto items = ModelBuilder("items").Field("ID", Kind::kInt).Field("OrderID", Kind::kInt)
                   .ForeignKey({"order_id"}, "orders", {"id"}).Build();
  auto a = ModelBuilder("a").Field("BID", Kind::kInt).ForeignKey({"b_id"}, "b", {"id"}).Build();
  auto b = ModelBuilder("b").Field("AID", Kind::kInt).ForeignKey({"a_id"}, "a", {"id"}).Build();
  auto self = ModelBuilder("tree").Field("ParentID", Kind::kInt).ForeignKey({"parent_id"}, "tree", {"id"}).Build();
  using V = std::vector<std::string>;
  // items refers to orders and orders to users, so users comes first whatever the input order; the
  // second call names orders and users twice each, in different forms, and gets each table once.
  EXPECT_EQ(Order({ModelValue::ByValue(items), ModelValue::ByValue(orders), ModelValue::ByRef(users)}),
            (V{"users", "orders", "items"}));
  EXPECT_EQ(Order({ModelValue::ByValue(orders), ModelValue::ByValue(users), ModelValue::ByRef(orders),
                   ModelValue::TableName("users")}),
            (V{"users", "orders"}));
  // a and b refer to each other, so with no free model to start from they keep their input order,
  // b then a.
  EXPECT_EQ(Order({ModelValue::ByValue(b), ModelValue::ByValue(a)}), (V{"b", "a"}));
  // A model in a cycle waits for the free ones; the cycle keeps its input order.
  EXPECT_EQ(Order({ModelValue::ByValue(a), ModelValue::ByValue(b), ModelValue::ByValue(self)}), (V{"tree", "a", "b"}));
}

// The recorder is set on h_ before Session(), and the session still reports to it; with DryRun
// set, Exec succeeds and Raw returns no rows while the recorder receives each written statement.
TEST_F(HandleTest, DryRunRecordsStatementsWithoutAServer) {
  std::vector<std::string> seen;
  h_.SetRecorder([&](const std::string& s, const std::vector<sql::Value>&) { seen.push_back(s); });
  Handle dry = h_.Session();
  dry.DryRun = true;
  EXPECT_TRUE(dry.Exec("DROP TABLE ?", {TableRef{"t"}}));
  auto rows = dry.Raw("SELECT ?", {1});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->rows.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"DROP TABLE `t`", "SELECT $1"}));
}

// DigitRuns returns each run of digits in order; HasNumberBetweenNonDigits matches only a whole
// run with a non-digit on each side, so 10 is found in "decimal(10, 2)" but not in "decimal(100,
// 2)" or a bare "10"; TrimSingleQuotes removes one surrounding pair and leaves a lone quote.
TEST(TextRules, DigitRunsAndPrecisionMatches) {
  EXPECT_EQ(text::DigitRuns("varchar(255) comment 'a1'"), (std::vector<std::string>{"255", "1"}));
  EXPECT_TRUE(text::HasNumberBetweenNonDigits("decimal(10, 2)", 10));
  EXPECT_FALSE(text::HasNumberBetweenNonDigits("decimal(100, 2)", 10));
  EXPECT_FALSE(text::HasNumberBetweenNonDigits("10", 10));
  EXPECT_TRUE(text::ParseBoolLoose("True"));
  EXPECT_FALSE(text::ParseBoolLoose("yes"));
  EXPECT_EQ(text::TrimSingleQuotes("''"), "");
  EXPECT_EQ(text::TrimSingleQuotes("'a'"), "a");
  EXPECT_EQ(text::TrimSingleQuotes("'"), "'");
}

}  // namespace
}  // namespace plomb::orm
