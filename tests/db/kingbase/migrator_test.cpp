// The KingbaseES migrator against PostgreSQL: recorded statement texts are
// pinned while the statements run, and their effects are read back from
// pg_catalog and information_schema.

#include <gtest/gtest.h>

#include "db/kingbase/kingbase.h"
#include "db/kingbase/migrator.h"
#include "db/migrator_fixture.h"
#include "platform/sql/errors.h"

namespace plomb::db::kingbase {
namespace {

using orm::Kind;
using orm::ModelBuilder;
using orm::ModelValue;
using V = std::vector<std::string>;

// Runs the KingbaseES migrator against a PostgreSQL server. The helpers build catalogue queries
// for checking what the migrator's statements did. One() turns a NULL result into the text
// "<null>", as the table-comment and default checks below expect.
class KingbaseMigrator : public testing::MigratorFixture<Dialector> {
 protected:
  KingbaseMigrator() : MigratorFixture(sql::Backend::kPostgres) {}
  // Finds the column's attnum by table and column name, then asks col_description for it. An
  // absent comment therefore reads back as "<null>".
  std::string ColumnComment(const std::string& table, const std::string& column) {
    return One("SELECT col_description('" + table + "'::regclass, (SELECT attnum FROM pg_attribute WHERE attrelid = '" +
               table + "'::regclass AND attname = '" + column + "'))");
  }
  // Filters on schema as well as table, because the same table name can exist in both public and
  // archive, and an unscoped query would mix their answers.
  std::string Default(const std::string& schema, const std::string& table, const std::string& column) {
    return One("SELECT column_default FROM information_schema.columns WHERE table_schema = '" + schema +
               "' AND table_name = '" + table + "' AND column_name = '" + column + "'");
  }
  // Narrows the generic migrator to the KingbaseES one so that CurrentSchema and CurrentDatabase
  // can be reached. A dynamic_cast on a reference throws std::bad_cast rather than returning null.
  Migrator& K(orm::Migrator& m) { return dynamic_cast<Migrator&>(m); }
};

std::shared_ptr<orm::Model> Videos() {
  // The enum entry's second element is the value list that ends up in CREATE TYPE. Only state_enum
  // is used by a field, and the statements pinned below create no two_enum. The quotes around
  // 'Video id' are stripped, so the stored comment is Video id.
  return ModelBuilder("videos")
      .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
      .Field("Name", Kind::kString, "size:64;comment:'Video id'")
      .Field("State", Kind::kString, "type:state_enum")
      .Field("Uid", Kind::kString, "size:32;index:idx_uid,class:UNIQUE")
      .Field("Note", Kind::kString, "index:idx_note,option:CONCURRENTLY")
      .EnumInfo({{"state_enum", {"x", "('on','off')", "y"}}, {"two_enum", {"a", "('a')"}}})
      .TableComment("the videos")
      .Build();
}

TEST_F(KingbaseMigrator, CreateTableMakesEnumsIndexesAfterTheTableAndComments) {
  auto m = Videos();
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // The order is pinned: the type is dropped and created before the table that uses it. Indexes
  // follow the table, with idx_note ahead of idx_uid although Uid is declared first. Column
  // comments come before the table comment.
  EXPECT_EQ(Take(), (V{"DROP TYPE IF EXISTS \"state_enum\";", "CREATE TYPE \"state_enum\" AS ENUM ('on','off');",
                       "CREATE TABLE \"videos\" (\"id\" bigserial,\"name\" varchar(64),\"state\" state_enum,"
                       "\"uid\" varchar(32),\"note\" text,PRIMARY KEY (\"id\"))",
                       "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"idx_note\" ON \"videos\" (\"note\")",
                       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_uid\" ON \"videos\" (\"uid\")",
                       "COMMENT ON COLUMN \"videos\".\"name\" IS 'Video id'",
                       "COMMENT ON TABLE \"videos\" IS 'the videos'"}));
  EXPECT_EQ(ColumnComment("videos", "name"), "Video id");
  EXPECT_EQ(One("SELECT obj_description('videos'::regclass)"), "the videos");
  // Three indexes: the primary key's own plus idx_note and idx_uid.
  EXPECT_EQ(One("SELECT count(*) FROM pg_indexes WHERE tablename = 'videos'"), "3");
  EXPECT_EQ(One("SELECT enum_range(NULL::state_enum)::text"), "{on,off}");
  EXPECT_TRUE(M()->HasTable(ModelValue::ByRef(m)));
  EXPECT_TRUE(M()->HasIndex(ModelValue::ByRef(m), "idx_uid"));
  // The field name Name is accepted and resolved to the column name, while an unknown name is
  // simply false.
  EXPECT_TRUE(M()->HasColumn(ModelValue::ByRef(m), "Name"));
  EXPECT_FALSE(M()->HasColumn(ModelValue::ByRef(m), "nope"));

  // Handed over by reference the model offers no enum types or table comment.
  auto other = ModelBuilder("others")
                   .Field("ID", Kind::kInt, "primaryKey", 64)
                   .EnumInfo({{"other_enum", {"x", "('a')", "y"}}})
                   .TableComment("never")
                   .Build();
  // The ByValue and ByRef pair shows the difference: the same kind of model handed over by
  // reference yields only the CREATE TABLE, with no type statements and no comment.
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByRef(other)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE \"others\" (\"id\" bigserial,PRIMARY KEY (\"id\"))"}));
  EXPECT_EQ(One("SELECT obj_description('others'::regclass)"), "<null>");
}

TEST_F(KingbaseMigrator, AutoMigrateRetypesSizedTextColumnsOnEveryRun) {
  auto m = Videos();
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(m)}));
  // The first run creates the table; taking its statements here leaves the loop below to see only
  // what a re-run emits.
  Take();
  // varchar(n) is neither the reported "varchar" nor starts with its alias
  // "character varying", so the column is re-typed each time. The cast leaves
  // the length to the server's own conversion, which refuses to cut.
  for (int run = 0; run < 2; ++run) {
    auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
    ASSERT_TRUE(st) << st.error().What();
    // Only name and uid are re-typed; text and enum columns match what the catalogue reports and
    // stay untouched.
    EXPECT_EQ(Take(), (V{"ALTER TABLE \"videos\" ALTER COLUMN \"name\" TYPE varchar(64) USING \"name\"::varchar",
                         "ALTER TABLE \"videos\" ALTER COLUMN \"uid\" TYPE varchar(32) USING \"uid\"::varchar"}));
  }
  // A new field becomes a column with its comment; the probe reads it.
  auto grown = ModelBuilder("videos")
                   .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                   .Field("Size", Kind::kInt, "not null;default:0;comment:it's", 32)
                   .Build();
  // The model lacks Name, State, Uid and Note, yet no column is dropped: only the new Size column
  // is added. The quote in its comment is doubled in the literal, as in 'it''s'.
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(grown)}));
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"videos\" ADD \"size\" integer NOT NULL DEFAULT 0",
                       "COMMENT ON COLUMN \"videos\".\"size\" IS 'it''s'"}));
  // Columns come back in table order, so back() is the freshly added size and front() is id.
  auto cols = M()->ColumnTypes(ModelValue::ByRef(grown));
  ASSERT_TRUE(cols) << cols.error().What();
  const auto& size = cols->back();
  EXPECT_EQ(size.Name(), "size");
  // data_type carries the server's internal type name (int4), column_type the SQL spelling, and
  // driver_type the upper-cased internal name.
  EXPECT_EQ(size.data_type, "int4");
  EXPECT_EQ(size.column_type, "integer");
  EXPECT_EQ(size.length, 32);
  EXPECT_EQ(size.default_value, "0");
  EXPECT_EQ(size.nullable, false);
  EXPECT_EQ(size.comment, "it's");
  EXPECT_EQ(size.driver_type, "INT4");
  // id was created as bigserial, so it is auto-increment and primary key, and its nextval default
  // is not reported as a default value.
  EXPECT_EQ(cols->front().auto_increment, true);
  EXPECT_EQ(cols->front().primary_key, true);
  EXPECT_FALSE(cols->front().default_value.has_value());
}

TEST_F(KingbaseMigrator, LiteralsRoundTripThroughComments) {
  // Each text holds a character that a naive statement builder could misread: a quote, a
  // backslash, a trailing backslash, a question mark, or a dollar placeholder beside a quote. Each
  // must come back byte for byte.
  const std::string texts[] = {"it's", "back\\slash", "trailing\\", "what?", "$1 'x'"};
  auto b = ModelBuilder("lits");
  b.Field("ID", Kind::kInt, "primaryKey", 64);
  for (int i = 0; i < 5; ++i) b.Field("C" + std::to_string(i), Kind::kString);
  auto m = b.Build();
  // Comments are set on the built model's fields, looked up by their database names c0 to c4,
  // rather than through tags.
  for (int i = 0; i < 5; ++i) m->FieldByDBName("c" + std::to_string(i))->Comment = texts[i];
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ColumnComment("lits", "c" + std::to_string(i)), texts[i]);
  // A default given as a value is written as a literal too.
  auto d = ModelBuilder("lits").Field("C0", Kind::kString).DefaultValue(std::string("a'b\\c?")).Build();
  // Only c0 is altered; the model names just that field. Its value default becomes the column
  // default, and the insert below leaves c0 out so that the default fills it.
  ASSERT_TRUE(M()->AlterColumn(ModelValue::ByRef(d), "c0"));
  Run("INSERT INTO lits (id) VALUES (1)");
  EXPECT_EQ(One("SELECT c0 FROM lits"), "a'b\\c?");
}

TEST_F(KingbaseMigrator, ASecondSchemaNeverMixesIntoTheAnswers) {
  // Both schemas get a type mood, a table w and an index w_cba, so any lookup that ignores the
  // schema would find two of each.
  Run("CREATE SCHEMA archive; CREATE TYPE mood AS ENUM ('a'); CREATE TYPE archive.mood AS ENUM ('b');"
      "CREATE TABLE w (id serial PRIMARY KEY, m mood, a int, b int, c int);"
      "CREATE INDEX w_cba ON w (c, b, a);"
      "CREATE TABLE archive.w (id serial PRIMARY KEY, m archive.mood, a int);"
      "CREATE INDEX w_cba ON archive.w (a)");
  auto cols = M()->ColumnTypes(ModelValue::TableName("w"));
  ASSERT_TRUE(cols) << cols.error().What();
  V names;
  for (const auto& c : *cols) names.push_back(c.Name());
  // Only public.w's five columns are returned, not archive.w's three.
  EXPECT_EQ(names, (V{"id", "m", "a", "b", "c"}));
  auto idx = M()->GetIndexes(ModelValue::TableName("w"));
  ASSERT_TRUE(idx) << idx.error().What();
  ASSERT_EQ(idx->size(), 1u);
  // Index columns keep the index's own order c, b, a, not the table's column order.
  EXPECT_EQ((*idx)[0].columns, (V{"c", "b", "a"}));
  EXPECT_EQ((*idx)[0].unique, false);
  auto archived = M()->GetIndexes(ModelValue::TableName("archive.w"));
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ((*archived)[0].columns, V{"a"});
  auto acols = M()->ColumnTypes(ModelValue::TableName("archive.w"));
  ASSERT_TRUE(acols) << acols.error().What();
  EXPECT_EQ(acols->size(), 3u);

  // The sequence of the archive table is its own.
  auto plain = ModelBuilder("archive.w").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:bigserial;not null", 64).Build();
  // Going from serial to bigserial widens the existing sequence first and then the column. The
  // sequence is named schema-qualified as archive.w_id_seq, so public.w_id_seq keeps type integer.
  auto st = M()->AlterColumn(ModelValue::ByRef(plain), "id");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), (V{"ALTER SEQUENCE IF EXISTS archive.w_id_seq AS bigint",
                       "ALTER TABLE \"archive\".\"w\" ALTER COLUMN \"id\" TYPE bigint"}));
  EXPECT_EQ(One("SELECT data_type FROM information_schema.sequences WHERE sequence_schema = 'archive'"), "bigint");
  EXPECT_EQ(One("SELECT data_type FROM information_schema.sequences WHERE sequence_schema = 'public'"), "integer");
}

TEST_F(KingbaseMigrator, AutoIncrementSwitchesBetweenPlainAndSequenceColumns) {
  // The quoted mixed-case name "Videos" checks that identifiers are quoted wherever they appear.
  Run("CREATE SCHEMA archive; CREATE TABLE \"Videos\" (id integer NOT NULL); CREATE TABLE archive.w (id integer NOT NULL)");
  auto serial = ModelBuilder("Videos").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:serial;not null", 32).Build();
  auto st = M()->AlterColumn(ModelValue::ByRef(serial), "id");
  ASSERT_TRUE(st) << st.error().What();
  // The sequence is named after table and column, created in the table's schema, set as the
  // default and then owned by the column. The ownership is what lets pg_get_serial_sequence find
  // it below.
  EXPECT_EQ(Take(), (V{"CREATE SEQUENCE IF NOT EXISTS \"public\".\"Videos_id_seq\" AS integer",
                       "ALTER TABLE \"Videos\" ALTER COLUMN \"id\" SET DEFAULT nextval('\"public\".\"Videos_id_seq\"')",
                       "ALTER SEQUENCE \"public\".\"Videos_id_seq\" OWNED BY \"Videos\".\"id\""}));
  // The server stores the default in its own normalised form, without the public prefix.
  EXPECT_EQ(Default("public", "Videos", "id"), "nextval('\"Videos_id_seq\"'::regclass)");
  EXPECT_EQ(One("SELECT pg_get_serial_sequence('\"Videos\"', 'id')"), "public.\"Videos_id_seq\"");
  // Same type now: nothing changes.
  ASSERT_TRUE(M()->AlterColumn(ModelValue::ByRef(serial), "id"));
  EXPECT_EQ(Take(), V{});
  auto big = ModelBuilder("Videos").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:bigserial;not null", 64).Build();
  ASSERT_TRUE(M()->AlterColumn(ModelValue::ByRef(big), "id"));
  // The widening path alters the sequence, which is not schema-qualified here, before retyping the
  // column.
  EXPECT_EQ(Take(), (V{"ALTER SEQUENCE IF EXISTS \"Videos_id_seq\" AS bigint",
                       "ALTER TABLE \"Videos\" ALTER COLUMN \"id\" TYPE bigint"}));
  auto plain = ModelBuilder("Videos").Field("ID", Kind::kInt, "primaryKey;autoIncrement:false;not null", 32).Build();
  // Turning auto-increment off with a 32-bit field does not narrow the column. The default is
  // dropped before the sequence because the default still refers to the sequence.
  ASSERT_TRUE(M()->AlterColumn(ModelValue::ByRef(plain), "id"));
  // The column keeps its 64 bits.
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"Videos\" ALTER COLUMN \"id\" TYPE bigint",
                       "ALTER TABLE \"Videos\" ALTER COLUMN \"id\" DROP DEFAULT",
                       "DROP SEQUENCE IF EXISTS \"Videos_id_seq\""}));
  // No sequence is left in the database at all.
  EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relkind = 'S'"), "0");

  // A table of another schema gets its sequence there.
  auto archived = ModelBuilder("archive.w").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:serial;not null", 32).Build();
  ASSERT_TRUE(M()->AlterColumn(ModelValue::ByRef(archived), "id"));
  // archive is not on the search path, so the stored default keeps the schema prefix.
  EXPECT_EQ(Default("archive", "w", "id"), "nextval('archive.w_id_seq'::regclass)");
  Take();
  // An identity column counts as auto-increment whatever its default.
  Run("CREATE TABLE ident (id bigint GENERATED BY DEFAULT AS IDENTITY, n int DEFAULT 7)");
  auto cols = M()->ColumnTypes(ModelValue::TableName("ident"));
  ASSERT_TRUE(cols);
  EXPECT_EQ((*cols)[0].auto_increment, true);
  EXPECT_FALSE((*cols)[1].auto_increment.has_value());
  EXPECT_EQ((*cols)[1].default_value, "7");
}

TEST_F(KingbaseMigrator, TypeChangesCastThroughUsing) {
  Run("CREATE TABLE flags (a int4, b int8 DEFAULT 1, c int4 DEFAULT 5, d varchar(9))");
  // The tag default:(-) on C is passed through as given. The outcome pinned below is that c's
  // default is dropped and its type left alone, since the column already is a 32-bit integer.
  auto m = ModelBuilder("flags")
               .Field("A", Kind::kBool)
               .Field("B", Kind::kBool)
               .Field("C", Kind::kInt, "default:(-)", 32)
               .Field("D", Kind::kString, "type:character varying(9)")
               .Build();
  for (const char* c : {"a", "b", "c", "d"}) {
    auto st = M()->AlterColumn(ModelValue::ByRef(m), c);
    ASSERT_TRUE(st) << c << ": " << st.error().What();
  }
  // int4 casts straight to boolean, but int8 goes through int first. b's default 1 is dropped
  // before the retype, because a default of 1 could not be converted to boolean. d is missing from
  // the list because character varying(9) matches the existing varchar(9).
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"flags\" ALTER COLUMN \"a\" TYPE boolean USING \"a\"::boolean",
                       "ALTER TABLE \"flags\" ALTER COLUMN \"b\" DROP DEFAULT",
                       "ALTER TABLE \"flags\" ALTER COLUMN \"b\" TYPE boolean USING \"b\"::int::boolean",
                       // The column's default as read before the change.
                       "ALTER TABLE \"flags\" ALTER COLUMN \"b\" DROP DEFAULT",
                       "ALTER TABLE \"flags\" ALTER COLUMN \"c\" DROP DEFAULT"}));
  EXPECT_EQ(One("SELECT data_type FROM information_schema.columns WHERE table_name = 'flags' AND column_name = 'b'"), "boolean");
  EXPECT_EQ(Default("public", "flags", "c"), "<null>");
  // The field exists but the table has no such column, which yields a column lookup error.
  auto missing = M()->AlterColumn(ModelValue::ByRef(ModelBuilder("flags").Field("Zed", Kind::kInt).Build()), "zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to look up column with name: zed");
  // An unknown field fails earlier, with a field lookup error.
  auto no_field = M()->AlterColumn(ModelValue::ByRef(m), "nope");
  ASSERT_FALSE(no_field);
  EXPECT_EQ(no_field.error().What(), "failed to look up field with name: nope");
}

TEST_F(KingbaseMigrator, EnumsAreDroppedAndCreatedAgainSoAUsedOneFails) {
  auto m = Videos();
  // This creates videos, whose state column then depends on state_enum.
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(m)}));
  auto again = ModelBuilder("more")
                   .Field("ID", Kind::kInt, "primaryKey", 64)
                   .EnumInfo({{"state_enum", {"x", "('on','off','auto')", "y"}}})
                   .Build();
  // The second model's type statements begin with DROP TYPE for state_enum, which the server
  // refuses with 2BP01 because a column still uses the type. Since types come first, the table
  // more is never created.
  auto st = M()->CreateTable({ModelValue::ByValue(again)});
  ASSERT_FALSE(st);
  EXPECT_EQ(sql::SqlState(st.error()), "2BP01") << st.error().What();
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.tables WHERE table_name = 'more'"), "0");
}

TEST_F(KingbaseMigrator, TablesDropInReverseDependencyOrderAndCascadeToOtherTablesKeys) {
  auto users = ModelBuilder("users").Field("ID", Kind::kInt, "primaryKey", 64).Build();
  auto orders = ModelBuilder("orders")
                    .Field("ID", Kind::kInt, "primaryKey", 64)
                    .Field("UserID", Kind::kInt, "", 64)
                    .ForeignKey({"user_id"}, "users", {"id"})
                    .Build();
  auto lines = ModelBuilder("lines")
                   .Field("ID", Kind::kInt, "primaryKey", 64)
                   .Field("OrderID", Kind::kInt, "check:order_id > 0", 64)
                   .Field("Code", Kind::kString, "unique")
                   .ForeignKey({"order_id"}, "orders", {"id"})
                   .Build();
  // The models are given dependents first, but creation follows the keys: lines, which references
  // orders, comes out last.
  auto st = M()->CreateTable({ModelValue::ByValue(lines), ModelValue::ByValue(orders), ModelValue::ByValue(users)});
  ASSERT_TRUE(st) << st.error().What();
  auto made = Take();
  ASSERT_EQ(made.size(), 3u);
  // Constraint names are built as fk_, uni_ or chk_, then the table, then the referenced table or
  // column. The check text is copied verbatim.
  EXPECT_EQ(made[2], "CREATE TABLE \"lines\" (\"id\" bigserial,\"order_id\" bigint,\"code\" text,PRIMARY KEY (\"id\"),"
                     "CONSTRAINT \"fk_lines_orders\" FOREIGN KEY (\"order_id\") REFERENCES \"orders\"(\"id\"),"
                     "CONSTRAINT \"uni_lines_code\" UNIQUE (\"code\"),CONSTRAINT \"chk_lines_order_id\" CHECK (order_id > 0))");
  EXPECT_TRUE(M()->HasConstraint(ModelValue::ByRef(lines), "fk_lines_orders"));
  // A field name is accepted where a constraint name is expected.
  EXPECT_TRUE(M()->HasConstraint(ModelValue::ByRef(lines), "Code"));
  auto cols = M()->ColumnTypes(ModelValue::ByRef(lines));
  ASSERT_TRUE(cols);
  EXPECT_EQ((*cols)[2].unique, true);
  EXPECT_EQ((*cols)[1].unique, false);
  // Dropping a referenced table alone takes the other table's key with it.
  ASSERT_TRUE(M()->DropTable({ModelValue::ByRef(orders)}));
  EXPECT_FALSE(M()->HasConstraint(ModelValue::ByRef(lines), "fk_lines_orders"));
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByRef(orders)}));
  Take();
  // The key from lines to orders no longer exists in the database, yet lines is still dropped
  // first. The order therefore comes from the models' declared keys, whatever order the arguments
  // arrive in.
  ASSERT_TRUE(M()->DropTable({ModelValue::ByRef(users), ModelValue::ByRef(lines), ModelValue::ByRef(orders)}));
  EXPECT_EQ(Take(), (V{"DROP TABLE IF EXISTS \"lines\" CASCADE", "DROP TABLE IF EXISTS \"orders\" CASCADE",
                       "DROP TABLE IF EXISTS \"users\" CASCADE"}));
  auto tables = M()->GetTables();
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());
}

TEST_F(KingbaseMigrator, CatalogueEdgeCases) {
  Run("CREATE SEQUENCE video_ids");
  // These are built by hand to cover what the migrator never creates: a two-column primary key, a
  // two-column unique constraint, an array column, a default from a sequence the column does not
  // own, and a view.
  Run("CREATE TABLE pairs (a int, b int, c int, d int[], e int DEFAULT nextval('video_ids'::regclass), "
      "PRIMARY KEY (a, b), UNIQUE (c, d));"
      "CREATE TABLE single (x int UNIQUE);"
      "CREATE VIEW pairs_view AS SELECT a FROM pairs");
  auto cols = M()->ColumnTypes(ModelValue::TableName("pairs"));
  ASSERT_TRUE(cols) << cols.error().What();
  ASSERT_EQ(cols->size(), 5u);
  // A key over two columns marks both; a unique constraint over two, neither.
  EXPECT_EQ((*cols)[0].primary_key, true);
  EXPECT_EQ((*cols)[1].primary_key, true);
  EXPECT_EQ((*cols)[2].unique, false);
  EXPECT_EQ((*cols)[3].data_type, "integer[]");
  EXPECT_EQ((*cols)[3].column_type, "integer[]");
  // A nextval default on a sequence the column does not own does not make the column
  // auto-increment.
  EXPECT_FALSE((*cols)[4].auto_increment.has_value());
  EXPECT_EQ((*cols)[4].default_value, "nextval('video_ids");
  auto single = M()->ColumnTypes(ModelValue::TableName("single"));
  ASSERT_TRUE(single);
  // A single-column UNIQUE marks its column, unlike the two-column one on pairs.
  EXPECT_EQ((*single)[0].unique, true);
  // Indexes behind constraints are not listed; a view is no table.
  auto idx = M()->GetIndexes(ModelValue::TableName("pairs"));
  ASSERT_TRUE(idx);
  // pairs has a primary-key index and a unique-constraint index, yet none is listed, because both
  // belong to constraints.
  EXPECT_TRUE(idx->empty());
  EXPECT_FALSE(M()->HasTable(ModelValue::TableName("pairs_view")));
  EXPECT_TRUE(M()->HasTable(ModelValue::TableName("pairs")));
  EXPECT_EQ(M()->GetTypeAliases("varchar"), V{"character varying"});
}

TEST_F(KingbaseMigrator, ColumnsAndIndexesAreRenamedAndDropped) {
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey", 64)
               .Field("Name", Kind::kString, "index:idx_name,where:name <> ''")
               .Build();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(m)}));
  // The where: tag becomes a partial-index WHERE clause, copied verbatim.
  EXPECT_EQ(Take().back(), "CREATE INDEX IF NOT EXISTS \"idx_name\" ON \"items\" (\"name\") WHERE name <> ''");
  auto renamed = ModelBuilder("items").Field("ID", Kind::kInt, "primaryKey", 64).Field("Title", Kind::kString).Build();
  // The new name is the field name Title, which is written as its column name title.
  ASSERT_TRUE(M()->RenameColumn(ModelValue::ByRef(renamed), "name", "Title"));
  ASSERT_TRUE(M()->RenameIndex(ModelValue::ByRef(renamed), "idx_name", "idx_title"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"items\" RENAME COLUMN \"name\" TO \"title\"",
                       "ALTER INDEX \"idx_name\" RENAME TO \"idx_title\""}));
  auto cols = M()->ColumnTypes(ModelValue::ByRef(renamed));
  ASSERT_TRUE(cols);
  EXPECT_EQ((*cols)[1].Name(), "title");
  EXPECT_TRUE(M()->HasIndex(ModelValue::TableName("items"), "idx_title"));
  ASSERT_TRUE(M()->DropIndex(ModelValue::TableName("items"), "idx_title"));
  // DropColumn also takes the field name and resolves it to the column.
  ASSERT_TRUE(M()->DropColumn(ModelValue::ByRef(renamed), "Title"));
  EXPECT_EQ(Take(), (V{"DROP INDEX \"idx_title\"", "ALTER TABLE \"items\" DROP COLUMN \"title\""}));
  EXPECT_FALSE(M()->HasColumn(ModelValue::TableName("items"), "title"));
  // m declares no index idx_none, so there is nothing to build and the call fails with a named
  // error.
  auto bad = M()->CreateIndex(ModelValue::ByRef(m), "idx_none");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed to create index with name idx_none");
  auto type = M()->TableType(ModelValue::ByRef(m));
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().What(), "TableType is not supported");
}

TEST_F(KingbaseMigrator, DryRunReadsTheCatalogueButChangesNothing) {
  Run("CREATE TABLE items (id bigserial PRIMARY KEY, name text)");
  // With DryRun on, statements are recorded but not executed, while catalogue reads still go to
  // the server.
  handle_->DryRun = true;
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Name", Kind::kString)
               .Field("Size", Kind::kInt, "", 32)
               .Build();
  auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // The catalogue read finds that id and name already exist, so only the missing size column shows
  // up, and the table keeps its two columns.
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"items\" ADD \"size\" integer"}));
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.columns WHERE table_name = 'items'"), "2");
  auto tables = M()->GetTables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, V{"items"});
  EXPECT_EQ(K(*M()).CurrentDatabase(), db_.name());
}

TEST_F(KingbaseMigrator, TableOptionsFollowTheClosingParenthesis) {
  // Options are set on a separate session, so they affect only migrators taken from h. The string
  // is appended right after the closing parenthesis, leading space included.
  orm::Handle h = handle_->Session();
  h.TableOptions = " WITH (fillfactor=70)";
  auto m = ModelBuilder("filled").Field("ID", Kind::kInt, "primaryKey", 64).Build();
  ASSERT_TRUE(h.Migrator()->CreateTable({ModelValue::ByValue(m)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE \"filled\" (\"id\" bigserial,PRIMARY KEY (\"id\")) WITH (fillfactor=70)"}));
  EXPECT_EQ(One("SELECT reloptions::text FROM pg_class WHERE relname = 'filled'"), "{fillfactor=70}");
}

TEST_F(KingbaseMigrator, CurrentSchemaComesFromTheNameOrTheTableExpression) {
  auto mig = M();
  auto& k = K(*mig);
  orm::Statement stmt;
  // A schema argument is either an SQL expression or a plain string value. std::get throws if the
  // value held is not a string.
  auto text_of = [](const orm::Arg& a) {
    if (auto* e = std::get_if<orm::Expr>(&a.v)) return "expr " + e->SQL;
    return "text " + std::get<std::string>(std::get<sql::Value>(a.v));
  };
  // A two-part name is split at the dot into a literal schema and a table.
  auto [s1, t1] = k.CurrentSchema(stmt, "archive.videos");
  EXPECT_EQ(text_of(s1), "text archive");
  EXPECT_EQ(t1, "videos");
  // A three-part name is not split: the schema falls back to CURRENT_SCHEMA() and the name is
  // passed whole.
  auto [s2, t2] = k.CurrentSchema(stmt, "a.b.c");
  EXPECT_EQ(text_of(s2), "expr CURRENT_SCHEMA()");
  EXPECT_EQ(t2, "a.b.c");
  // When the statement carries a quoted table expression, the schema is taken from it, unquoted,
  // even though the name has no dot.
  stmt.TableExpr = "\"archive\".\"videos\"";
  auto [s3, t3] = k.CurrentSchema(stmt, "videos");
  EXPECT_EQ(text_of(s3), "text archive");
  EXPECT_EQ(t3, "videos");
}


TEST_F(KingbaseMigrator, ATypeChangeThatWouldCutValuesIsRefusedAndTheDataKept) {
  struct Case {
    std::string column, value, tag;
    // SQLSTATE 22001 is string data right truncation.
    std::string state;  // the refusal's SQLSTATE, empty when the change is made
    std::string after;  // the value read back
  } cases[] = {
      {"varchar(10)", "abcdefghij", "size:4", "22001", "abcdefghij"},
      {"text", "abcdefghij", "size:4", "22001", "abcdefghij"},
      {"integer", "123456", "size:4", "22001", "123456"},
      {"varchar(10)", "abcdefghij", "type:char(4)", "22001", "abcdefghij"},
      {"varchar(10)", "abc", "size:4", "", "abc"},
      {"varchar(10)", "ab", "type:character(4)", "", "ab  "},
      // A change that only an explicit cast makes is still made.
      {"text", "12", "type:integer", "", "12"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own table, cut0 upward, so a refused change cannot affect the next case.
    const std::string table = "cut" + std::to_string(i++);
    Run("CREATE TABLE " + table + " (c " + c.column + "); INSERT INTO " + table + " VALUES ('" + c.value + "')");
    const std::string type_query = "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" +
                                   table + "'::regclass AND attname = 'c'";
    // The type text before the attempt, for example character varying(10), is compared after a
    // refusal to show the change was rolled back.
    const std::string before = One(type_query);
    auto m = ModelBuilder(table).Field("C", Kind::kString, c.tag).Build();
    auto st = M()->AutoMigrate({ModelValue::ByRef(m)});
    if (c.state.empty()) {
      EXPECT_TRUE(st) << c.column << " to " << c.tag << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.column << " to " << c.tag << " reported success";
      EXPECT_EQ(sql::SqlState(st.error()), c.state) << st.error().What();
      EXPECT_EQ(One(type_query), before);
    }
    EXPECT_EQ(One("SELECT c FROM " + table), c.after) << c.column << " to " << c.tag;
  }
}

TEST_F(KingbaseMigrator, IntegerColumnsAreNeverNarrowed) {
  // The values 5000000000 and above exceed the 32-bit range of 2147483647, so narrowing big would
  // lose data.
  Run("CREATE TABLE nums (id bigserial PRIMARY KEY, big bigint, small bigint, mid integer, wide integer);"
      "INSERT INTO nums (big, small, mid, wide) VALUES (5000000000, 7, 8, 9)");
  auto m = ModelBuilder("nums")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:serial;not null", 32)
               .Field("Big", Kind::kInt, "", 64)
               .Field("Small", Kind::kInt, "", 32)
               .Field("Mid", Kind::kInt, "", 16)
               .Field("Wide", Kind::kInt, "", 64)
               .Build();
  // Each field asks for a width at or below its column, except wide, which asks for 64 bits on an
  // integer column.
  for (const char* c : {"id", "big", "small", "mid", "wide"}) {
    auto st = M()->AlterColumn(ModelValue::ByRef(m), c);
    ASSERT_TRUE(st) << c << ": " << st.error().What();
  }
  // Only widening changes a column.
  EXPECT_EQ(Take(), (V{"ALTER TABLE \"nums\" ALTER COLUMN \"wide\" TYPE bigint USING \"wide\"::bigint"}));
  EXPECT_EQ(Rows("SELECT column_name, udt_name FROM information_schema.columns WHERE table_name = 'nums' ORDER BY 1"),
            (std::vector<V>{{"big", "int8"}, {"id", "int8"}, {"mid", "int4"}, {"small", "int8"}, {"wide", "int8"}}));
  // The bigserial sequence also keeps bigint.
  EXPECT_EQ(One("SELECT data_type FROM information_schema.sequences"), "bigint");
  for (int run = 0; run < 2; ++run) {
    auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(Take(), V{});
  }
  EXPECT_EQ(One("SELECT big FROM nums"), "5000000000");
}

TEST_F(KingbaseMigrator, IndexStatementsOfAModelInAnotherSchemaStayInThatSchema) {
  // Index names are scoped by schema, so both schemas hold an idx_n and an idx_m, and an
  // unqualified name would reach public's through the search path.
  Run("CREATE SCHEMA archive; CREATE TABLE items (n text); CREATE INDEX idx_n ON items (n); CREATE INDEX idx_m ON items (n);"
      "CREATE TABLE archive.items (n text); CREATE INDEX idx_n ON archive.items (n);"
      "CREATE INDEX idx_m ON archive.items (n)");
  auto m = ModelBuilder("archive.items").Field("N", Kind::kString, "index:idx_n").Build();
  // Both calls must act on archive's indexes only; public keeps idx_m and idx_n under their old
  // names.
  auto dropped = M()->DropIndex(ModelValue::ByRef(m), "idx_n");
  ASSERT_TRUE(dropped) << dropped.error().What();
  auto renamed = M()->RenameIndex(ModelValue::ByRef(m), "idx_m", "idx_k");
  ASSERT_TRUE(renamed) << renamed.error().What();
  EXPECT_EQ(Rows("SELECT schemaname, indexname FROM pg_indexes WHERE tablename = 'items' ORDER BY 1, 2"),
            (std::vector<V>{{"archive", "idx_k"}, {"public", "idx_m"}, {"public", "idx_n"}}));
}

TEST_F(KingbaseMigrator, ASequenceMadeForAPopulatedColumnStartsPastItsLargestValue) {
  Run("CREATE TABLE filled (id integer NOT NULL PRIMARY KEY, v text); INSERT INTO filled VALUES (1, 'a'), (2, 'b');"
      "CREATE TABLE empty (id integer NOT NULL PRIMARY KEY, v text)");
  // After the sequence is attached, an insert that omits id must not collide with existing rows.
  for (const char* table : {"filled", "empty"}) {
    auto m = ModelBuilder(table).Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:serial;not null", 32).Build();
    auto st = M()->AlterColumn(ModelValue::ByRef(m), "id");
    ASSERT_TRUE(st) << table << ": " << st.error().What();
    Run(std::string("INSERT INTO ") + table + " (v) VALUES ('c')");
  }
  // filled held ids 1 and 2, so the next value is 3; empty starts at 1.
  EXPECT_EQ(One("SELECT max(id) FROM filled"), "3");
  EXPECT_EQ(One("SELECT max(id) FROM empty"), "1");
}

TEST_F(KingbaseMigrator, AnIndexNameThatAnotherTableHoldsIsAnError) {
  // Indexes and tables share one namespace per schema in PostgreSQL. CREATE INDEX IF NOT EXISTS
  // would silently skip a name taken elsewhere, so the migrator is expected to report the
  // conflict.
  Run("CREATE TABLE other (n text); CREATE INDEX idx_n ON other (n); CREATE TABLE idx_t (x int)");
  auto items =
      ModelBuilder("items").Field("ID", Kind::kInt, "primaryKey", 64).Field("N", Kind::kString, "index:idx_n").Build();
  auto st = M()->CreateTable({ModelValue::ByValue(items)});
  ASSERT_FALSE(st) << "CREATE TABLE reported success";
  // The error names the table that holds the index.
  EXPECT_EQ(st.error().What(), "failed to create index idx_n on table items: the name belongs to an index of table other");
  // The table stays; every later run reports the same.
  for (int run = 0; run < 2; ++run) {
    // The table was created before the index failed and stays. Each later run meets the same
    // conflict and returns the identical error.
    auto again = M()->AutoMigrate({ModelValue::ByValue(items)});
    ASSERT_FALSE(again) << "AutoMigrate reported success";
    EXPECT_EQ(again.error().What(), st.error().What());
  }
  auto taken = ModelBuilder("more").Field("N", Kind::kString, "index:idx_t").Build();
  auto by_table = M()->CreateTable({ModelValue::ByValue(taken)});
  ASSERT_FALSE(by_table) << "CREATE TABLE reported success";
  // A table, idx_t, holding the name gives a differently worded error.
  EXPECT_EQ(by_table.error().What(), "failed to create index idx_t on table more: the name belongs to table idx_t");
  // The table's own index of that name is no error.
  auto own = ModelBuilder("other").Field("N", Kind::kString, "index:idx_n").Build();
  // other's own idx_n already exists, so creating it again succeeds and no second index appears.
  auto made = M()->CreateIndex(ModelValue::ByRef(own), "idx_n");
  EXPECT_TRUE(made) << made.error().What();
  EXPECT_EQ(One("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_n'"), "1");
}

TEST_F(KingbaseMigrator, TheSequenceOfATableWhoseNameHoldsAQuoteIsFoundAgain) {
  // The quote in the table name is carried into the sequence name it's_id_seq, which has to be
  // found again for widening and dropping.
  Run("CREATE TABLE \"it's\" (id integer NOT NULL)");
  auto serial = ModelBuilder("it's").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:serial;not null", 32).Build();
  auto st = M()->AlterColumn(ModelValue::ByRef(serial), "id");
  ASSERT_TRUE(st) << st.error().What();
  auto big = ModelBuilder("it's").Field("ID", Kind::kInt, "primaryKey;autoIncrement;type:bigserial;not null", 64).Build();
  st = M()->AlterColumn(ModelValue::ByRef(big), "id");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(One("SELECT data_type FROM information_schema.sequences WHERE sequence_name = 'it''s_id_seq'"), "bigint");
  auto plain = ModelBuilder("it's").Field("ID", Kind::kInt, "primaryKey;autoIncrement:false;not null", 32).Build();
  st = M()->AlterColumn(ModelValue::ByRef(plain), "id");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relkind = 'S'"), "0");
  // The default is gone too, not just the sequence.
  EXPECT_EQ(One("SELECT column_default FROM information_schema.columns WHERE table_name = 'it''s'"), "<null>");
}

TEST_F(KingbaseMigrator, AFieldIgnoredForMigrationGetsNoComment) {
  auto m = ModelBuilder("notes")
               .Field("ID", Kind::kInt, "primaryKey", 64)
               .Field("Draft", Kind::kString, "-:migration;comment:kept in memory")
               .Build();
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), (V{"CREATE TABLE \"notes\" (\"id\" bigserial,PRIMARY KEY (\"id\"))"}));
  for (int run = 0; run < 2; ++run) {
    st = M()->AutoMigrate({ModelValue::ByValue(m)});
    ASSERT_TRUE(st) << st.error().What();
    // Neither re-run tries to add the column or its comment.
    EXPECT_EQ(Take(), V{});
  }
}

TEST_F(KingbaseMigrator, AMixedCaseEnumIsCreatedAndUsedUnderOneName) {
  struct Case {
    std::string table, type, tag;
  } cases[] = {{"moods", "MoodType", "type:MoodType"}, {"feels", "FeelType", "type:\"FeelType\""}};
  for (const auto& c : cases) {
    auto m = ModelBuilder(c.table)
                 .Field("ID", Kind::kInt, "primaryKey", 64)
                 .Field("Mood", Kind::kString, c.tag)
                 .EnumInfo({{c.type, {"x", "('happy','sad')", "y"}}})
                 .Build();
    auto st = M()->CreateTable({ModelValue::ByValue(m)});
    ASSERT_TRUE(st) << c.tag << ": " << st.error().What();
    // udt_name matches the mixed-case name exactly, so the type was created quoted.
    EXPECT_EQ(One("SELECT udt_name FROM information_schema.columns WHERE table_name = '" + c.table +
                  "' AND column_name = 'mood'"),
              c.type);
    Take();
    for (int run = 0; run < 2; ++run) {
      st = M()->AutoMigrate({ModelValue::ByValue(m)});
      ASSERT_TRUE(st) << c.tag << ": " << st.error().What();
      // The column's type is recognised as the one asked for, so re-runs emit nothing.
      EXPECT_EQ(Take(), V{}) << c.tag;
    }
    // The insert of sad succeeds only if the column really uses the enum with those values.
    Run("INSERT INTO " + c.table + " (id, mood) VALUES (1, 'sad')");
  }
}

TEST_F(KingbaseMigrator, CommentsOutsidePublicAndDefaultsHoldingAQuoteAreNotWrittenAgain) {
  Run("CREATE SCHEMA archive");
  // The table lives outside public, and Said's default holds a quote. Both are conditions under
  // which a re-read comment or default must still compare equal to the model.
  auto m = ModelBuilder("archive.notes")
               .Field("ID", Kind::kInt, "primaryKey", 64)
               .Field("Body", Kind::kString, "comment:the body")
               .Field("Said", Kind::kString, "default:it's")
               .Build();
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  Take();
  st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // AutoMigrate directly after creation must find nothing to rewrite.
  EXPECT_EQ(Take(), V{});
  Run("INSERT INTO archive.notes DEFAULT VALUES");
  EXPECT_EQ(One("SELECT said FROM archive.notes"), "it's");
}

TEST_F(KingbaseMigrator, ThreeRunsOfAutoMigrateLeaveNothingToDoForTheSecondAndThird) {
  // archive.items exists beforehand with a value above the 32-bit range in big.
  Run("CREATE SCHEMA archive;"
      "CREATE TABLE archive.items (id bigserial PRIMARY KEY, big bigint);"
      "INSERT INTO archive.items (big) VALUES (5000000000), (7)");
  // Made by the first run.
  auto moods = ModelBuilder("archive.moods")
                   .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                   .Field("Mood", Kind::kString, "type:MoodType")
                   .Field("Note", Kind::kString, "comment:'the mood'")
                   .Field("Said", Kind::kString, "default:it's")
                   .Field("Path", Kind::kString, "default:C:\\temp")
                   .Field("Count", Kind::kInt, "not null;default:0", 64)
                   .EnumInfo({{"MoodType", {"x", "('happy','sad')", "y"}}})
                   .Build();
  // Grown by the first run.
  auto items = ModelBuilder("archive.items")
                   .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                   .Field("Big", Kind::kInt, "", 64)
                   .Field("Code", Kind::kString, "unique")
                   .Field("Note", Kind::kString, "comment:'an item'")
                   .Field("Total", Kind::kInt, "", 64)
                   .Build();
  // moods is created by the first run, and items gains code, note and total.
  const orm::Models models{ModelValue::ByValue(moods), ModelValue::ByValue(items)};
  auto st = M()->AutoMigrate(models);
  ASSERT_TRUE(st) << st.error().What();
  // The first run does emit statements; the point of the loop below is that later runs emit none.
  EXPECT_FALSE(Take().empty());
  for (int run = 2; run <= 3; ++run) {
    st = M()->AutoMigrate(models);
    ASSERT_TRUE(st) << "run " << run << ": " << st.error().What();
    EXPECT_EQ(Take(), V{}) << "run " << run;
  }
  // What the first run made holds.
  EXPECT_EQ(Rows("SELECT column_name, udt_name, coalesce(col_description('archive.items'::regclass, ordinal_position), '') "
                 "FROM information_schema.columns WHERE table_schema = 'archive' AND table_name = 'items' "
                 "ORDER BY ordinal_position"),
            (std::vector<V>{{"id", "int8", ""},
                            {"big", "int8", ""},
                            {"code", "text", ""},
                            {"note", "text", "an item"},
                            {"total", "int8", ""}}));
  Run("INSERT INTO archive.items (code) VALUES ('a')");
  // admin_->Exec is called directly here because the insert is expected to fail. 23505 is
  // unique_violation, showing that the unique tag became a real constraint.
  auto dup = admin_->Exec("INSERT INTO archive.items (code) VALUES ('a')", {}, sql::Cache::kNo);
  ASSERT_FALSE(dup) << "a duplicate code went in";
  EXPECT_EQ(sql::SqlState(dup.error()), "23505");
  Run("INSERT INTO archive.moods (mood) VALUES ('happy')");
  EXPECT_EQ(Rows("SELECT mood, note, said, path, count FROM archive.moods"),
            (std::vector<V>{{"happy", "<null>", "it's", "C:\\temp", "0"}}));
  // Attribute number 3 is note, after id and mood. Its comment is stored without the quotes given
  // in the tag.
  EXPECT_EQ(One("SELECT col_description('archive.moods'::regclass, 3)"), "the mood");
}

}  // namespace
}  // namespace plomb::db::kingbase
