// The MySQL migrator against the real server: recorded statement texts are
// pinned while the statements run, and their effects are read back from
// information_schema.

#include <gtest/gtest.h>

#include "db/migrator_fixture.h"
#include "db/mysql/migrator.h"
#include "db/mysql/mysql.h"
#include "platform/sql/errors.h"

namespace plomb::db::mysql {
namespace {

using orm::Kind;
using orm::ModelBuilder;
using orm::ModelValue;
using V = std::vector<std::string>;

// Runs the shared migrator fixture on the MySQL backend. After the base SetUp, the dialect is
// initialised from the server's version string. That is what sets config flags such as
// DontSupportRenameColumn, which later tests read and override.
class MysqlMigrator : public testing::MigratorFixture<Dialector> {
 protected:
  MysqlMigrator() : MigratorFixture(sql::Backend::kMysql) {}
  void SetUp() override {
    MigratorFixture::SetUp();
    // When the base SetUp skipped the test (no scratch server) or failed, version_ is not filled,
    // so Initialize is not reached.
    if (HasFatalFailure() || IsSkipped()) return;
    dialect_->Initialize(version_);
  }
  std::string Col(const std::string& table, const std::string& column, const std::string& what) {
    return One("SELECT " + what + " FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = '" +
               table + "' AND column_name = '" + column + "'");
  }
};

// Gives a 64-bit auto-increment key, a commented string column and a unique BTREE index whose tag
// carries class, comment and type options, plus a table comment.
std::shared_ptr<orm::Model> Videos() {
  return ModelBuilder("videos")
      .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
      .Field("Name", Kind::kString, "size:64;comment:'video name'")
      .Field("Uid", Kind::kString, "size:32;index:idx_uid,class:UNIQUE,comment:'x',type:BTREE")
      .TableComment("the videos")
      .Build();
}

// The table comment is not part of CREATE TABLE but a second ALTER TABLE statement. Inside CREATE,
// the index writes COMMENT before USING, and the charset suffix utf8mb4/utf8mb4_bin is appended.
TEST_F(MysqlMigrator, CreateTableWritesColumnsKeysIndexesAndComments) {
  auto m = Videos();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(m)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE `videos` (`id` bigint AUTO_INCREMENT,`name` varchar(64) COMMENT 'video name',"
                       "`uid` varchar(32),PRIMARY KEY (`id`),UNIQUE INDEX `idx_uid` (`uid`) COMMENT 'x' USING BTREE)"
                       " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
                       "ALTER TABLE `videos` COMMENT 'the videos'"}));
  EXPECT_EQ(Col("videos", "name", "column_comment"), "video name");
  // CreateTable writes the parsed comment back onto the model's field, not only into the
  // statement.
  EXPECT_EQ(m->FieldByDBName("name")->Comment, "video name");
  EXPECT_EQ(One("SELECT table_comment FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'videos'"),
            "the videos");
  EXPECT_EQ(One("SELECT index_comment FROM information_schema.statistics WHERE table_schema = DATABASE() AND index_name = 'idx_uid'"),
            "x");
  // HasColumn takes the field name ("Name") and resolves it to its column.
  EXPECT_TRUE(M()->HasTable(ModelValue::ByRef(m)));
  EXPECT_TRUE(M()->HasIndex(ModelValue::ByRef(m), "idx_uid"));
  EXPECT_TRUE(M()->HasColumn(ModelValue::ByRef(m), "Name"));
  EXPECT_FALSE(M()->HasColumn(ModelValue::ByRef(m), "nope"));
}

// Each EnumInfo entry maps a type word to a triple whose middle text is the value list. When the
// model is handed over by value, every type word found there is replaced by enum(...) in the
// statement and in the field's DataType.
TEST_F(MysqlMigrator, EnumTypesComeFromAModelHandedOverByValue) {
  auto make = [] {
    return ModelBuilder("moods")
        .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
        .Field("Mood", Kind::kString, "type:mood")
        .Field("Level", Kind::kString, "type:level_enum")
        .EnumInfo({{"mood", {"x", "('calm','angry')", "y"}}, {"level_enum", {"x", "('low','high')", "y"}}})
        .Build();
  };
  auto by_value = make();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(by_value)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE `moods` (`id` bigint AUTO_INCREMENT,`mood` enum('calm','angry'),"
                       "`level` enum('low','high'),PRIMARY KEY (`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"}));
  EXPECT_EQ(Col("moods", "mood", "column_type"), "enum('calm','angry')");
  EXPECT_EQ(by_value->FieldByDBName("mood")->DataType, "enum('calm','angry')");
  // By reference only the "_enum" type word finds the model's enum types.
  auto by_ref = make();
  // A dry-run session records the statement without sending it, so the bare "mood" type word is
  // captured rather than executed against the server.
  orm::Handle dry = handle_->Session();
  dry.DryRun = true;
  ASSERT_TRUE(dry.Migrator()->CreateTable({ModelValue::ByRef(by_ref)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE `moods` (`id` bigint AUTO_INCREMENT,`mood` mood,`level` enum('low','high'),"
                       "PRIMARY KEY (`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"}));
}

// Each run is a new process with a model built afresh: its enum type words
// are only the model's, wherever a column definition is written.
TEST_F(MysqlMigrator, EnumTypesAreWrittenAsEnumsOnEveryRunOfAFreshModel) {
  // The grown model adds a comment to mood and a second column of the same enum type word, so one
  // run must both alter and add.
  auto make = [](bool grown) {
    auto b = ModelBuilder("moods");
    b.Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64);
    b.Field("Mood", Kind::kString, grown ? "type:mood;comment:'how'" : "type:mood");
    if (grown) b.Field("Other", Kind::kString, "type:mood");
    return b.EnumInfo({{"mood", {"x", "('calm','angry')", "y"}}}).Build();
  };
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(make(false))}));
  Take();
  // A second run of an identical fresh model finds its enum columns equal to the server's and
  // issues nothing.
  auto st = M()->AutoMigrate({ModelValue::ByValue(make(false))});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), V{});
  st = M()->AutoMigrate({ModelValue::ByValue(make(true))});
  ASSERT_TRUE(st) << st.error().What();
  // The comment change is written as MODIFY COLUMN and the new column as ADD, both with the type
  // word expanded to its enum list.
  EXPECT_EQ(Take(), (V{"ALTER TABLE `moods` MODIFY COLUMN `mood` enum('calm','angry') COMMENT 'how'",
                       "ALTER TABLE `moods` ADD `other` enum('calm','angry')"}));
  EXPECT_EQ(Col("moods", "other", "column_type"), "enum('calm','angry')");
  auto renamed = make(true);
  // Forcing DontSupportRenameColumn sends RenameColumn down the CHANGE path. That path needs the
  // full column definition, looked up from the field "Other", so the enum list appears there too.
  dialect_->config.DontSupportRenameColumn = true;
  ASSERT_TRUE(M()->RenameColumn(ModelValue::ByValue(renamed), "other", "Other"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `moods` CHANGE `other` `other` enum('calm','angry')"}));
}

// Gives the table that the rename and dry-run tests build on: a key, a sized string, a 64-bit int
// and a boolean with a default.
std::shared_ptr<orm::Model> Items() {
  return ModelBuilder("items")
      .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
      .Field("Name", Kind::kString, "size:64")
      .Field("Count", Kind::kInt, "", 64)
      .Field("Flag", Kind::kBool, "default:true")
      .Build();
}

TEST_F(MysqlMigrator, AutoMigrateCreatesAMissingTableThenAltersOnlyPlainIntColumns) {
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Name", Kind::kString, "size:64")
               .Field("Count", Kind::kInt, "", 64)
               .Field("Small", Kind::kInt, "", 32)
               .Field("Flag", Kind::kBool, "default:true")
               .Build();
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(m)}));
  // A boolean default is written as DEFAULT true, and the 32-bit int field is written as int.
  EXPECT_EQ(Take(), (V{"CREATE TABLE `items` (`id` bigint AUTO_INCREMENT,`name` varchar(64),`count` bigint,`small` int,"
                       "`flag` boolean DEFAULT true,PRIMARY KEY (`id`)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"}));
  // MariaDB reports integer columns with a display width, bigint(20) and
  // int(11), which the fields' "bigint" and "int" never start with: a plain
  // int column is altered on every run, a bigint one is left alone (there is
  // nothing wider to move it to). A boolean field matches its tinyint column
  // through the alias table.
  EXPECT_EQ(Col("items", "small", "column_type"), "int(11)");
  // Both later runs issue the same MODIFY of small, so the difference on that column is never
  // settled. The bigint and boolean columns produce no statement.
  for (int run = 0; run < 2; ++run) {
    auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(Take(), (V{"ALTER TABLE `items` MODIFY COLUMN `small` int"}));
  }
  // The boolean column stays the server's tinyint(1) after the runs.
  EXPECT_EQ(Col("items", "flag", "column_type"), "tinyint(1)");
}

TEST_F(MysqlMigrator, AutoMigrateAddsMissingColumnsAndConvertsTheCharacterSet) {
  // The hand-made table has extra columns and a different collation, so one AutoMigrate must
  // widen, add and convert.
  Run("CREATE TABLE items (id bigint AUTO_INCREMENT PRIMARY KEY, name varchar(64), count int, flag tinyint(1) DEFAULT 1, "
      "legacy int) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Name", Kind::kString, "size:100")
               .Field("Note", Kind::kString, "size:32;comment:'a note'")
               .Build();
  auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // Statements come in order: name widened from 64 to 100, note added with its comment, then the
  // table converted because its collation is not utf8mb4_bin. The count, flag and legacy columns
  // get no statement.
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` MODIFY COLUMN `name` varchar(100)",
                       "ALTER TABLE `items` ADD `note` varchar(32) COMMENT 'a note'",
                       "ALTER TABLE `items` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"}));
  EXPECT_EQ(One("SELECT table_collation FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'items'"),
            "utf8mb4_bin");
  // Columns no field names stay; the probe after ADD reads the new shape.
  auto cols = M()->ColumnTypes(ModelValue::ByRef(m));
  ASSERT_TRUE(cols) << cols.error().What();
  V names;
  for (const auto& c : *cols) names.push_back(c.Name());
  // ColumnTypes lists columns in the table's own order, so the added note comes last.
  EXPECT_EQ(names, (V{"id", "name", "count", "flag", "legacy", "note"}));
  const auto& note = cols->back();
  EXPECT_EQ(note.length, 32);
  EXPECT_EQ(note.comment, "a note");
  EXPECT_EQ(note.column_type, "varchar(32)");
  EXPECT_EQ(note.nullable, true);
  EXPECT_EQ(note.driver_type, "VARCHAR");
  EXPECT_EQ(cols->front().primary_key, true);
  EXPECT_EQ(cols->front().auto_increment, true);
  // Index 3 is flag: its default is read back as the server's "1". The name column has no default,
  // which is an empty optional rather than an empty string.
  EXPECT_EQ((*cols)[3].default_value, "1");
  EXPECT_FALSE((*cols)[1].default_value.has_value());
}

// An integer column is only ever widened: a column that already holds every
// value of the field's type keeps its type, also when another difference
// alters it.
TEST_F(MysqlMigrator, IntegerColumnsAreWidenedButNeverNarrowed) {
  // The columns mix widths and signedness, and values above 32 bits are inserted, so any narrowing
  // would lose data.
  Run("CREATE TABLE nums (id bigint AUTO_INCREMENT PRIMARY KEY, big bigint, small bigint, wide int, "
      "positive int unsigned) COLLATE utf8mb4_bin");
  Run("INSERT INTO nums (big, small, wide, positive) VALUES (3000000000, 7, 5, 4000000000)");
  auto model = [] {
    return ModelBuilder("nums")
        .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
        .Field("Big", Kind::kInt, "", 64)
        .Field("Small", Kind::kInt, "comment:'c'", 32)
        .Field("Wide", Kind::kInt, "", 64)
        .Field("Positive", Kind::kInt, "", 32)
        .Build();
  };
  auto st = M()->AutoMigrate({ModelValue::ByValue(model())});
  ASSERT_TRUE(st) << st.error().What();
  // small is a bigint against a 32-bit field and keeps its type: it is altered only for the
  // comment, and the statement keeps the server's bigint(20). wide is an int against a 64-bit
  // field and is widened to bigint. big needs nothing, and positive (int unsigned against a 32-bit
  // field) is left as it is.
  EXPECT_EQ(Take(), (V{"ALTER TABLE `nums` MODIFY COLUMN `small` bigint(20) COMMENT 'c'",
                       "ALTER TABLE `nums` MODIFY COLUMN `wide` bigint"}));
  // The stored values survive the alters unchanged.
  EXPECT_EQ(Rows("SELECT big, small, wide, positive FROM nums"), (std::vector<V>{{"3000000000", "7", "5", "4000000000"}}));
  EXPECT_EQ(Col("nums", "big", "column_type"), "bigint(20)");
  EXPECT_EQ(Col("nums", "small", "column_type"), "bigint(20)");
  EXPECT_EQ(Col("nums", "wide", "column_type"), "bigint(20)");
  EXPECT_EQ(Col("nums", "positive", "column_type"), "int(10) unsigned");
  // Once widened, a second run finds nothing to do.
  st = M()->AutoMigrate({ModelValue::ByValue(model())});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), V{});
}

TEST_F(MysqlMigrator, ANamingRulePrimaryKeyGetsNoKeyClauseAndMariaDBRefusesIt) {
  // The ID field has no primaryKey tag; it gets AUTO_INCREMENT from its name but no PRIMARY KEY
  // clause.
  auto m = ModelBuilder("plain").Field("ID", Kind::kInt, "", 64).Field("Name", Kind::kString, "size:8").Build();
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_FALSE(st);
  // The server refuses the statement with error code 1075, yet the statement is still recorded.
  EXPECT_EQ(st.error().Code(), 1075) << st.error().What();
  EXPECT_EQ(Take(), (V{"CREATE TABLE `plain` (`id` bigint AUTO_INCREMENT,`name` varchar(8)) CHARACTER SET utf8mb4 COLLATE "
                       "utf8mb4_bin"}));
}

TEST_F(MysqlMigrator, LiteralsRoundTripThroughCommentsAndDefaults) {
  const std::string texts[] = {"it's", "back\\slash", "trailing\\", "what?", "a'b\\c?"};
  auto b = ModelBuilder("lits");
  b.Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64);
  // Each column's default is one of the awkward texts: a quote, a backslash, a trailing backslash,
  // a '?', and all of them together.
  for (int i = 0; i < 5; ++i) b.Field("C" + std::to_string(i), Kind::kString, "size:16").DefaultValue(texts[i]);
  auto m = b.Build();
  for (int i = 0; i < 5; ++i) {
    auto* f = m->FieldByDBName("c" + std::to_string(i));
    // The comment is set straight into the built field's TagSettings, so the raw text reaches the
    // comment writer without going through tag parsing.
    f->TagSettings["COMMENT"] = texts[i];
  }
  auto st = M()->CreateTable({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // Only id is inserted, so every other column takes its default, and the row read back must equal
  // the texts.
  Run("INSERT INTO lits (id) VALUES (1)");
  auto row = Rows("SELECT c0, c1, c2, c3, c4 FROM lits");
  ASSERT_EQ(row.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(row[0][static_cast<size_t>(i)], texts[i]);
    EXPECT_EQ(Col("lits", "c" + std::to_string(i), "column_comment"), texts[i]);
  }
  // The same texts as index and table comments.
  auto idx = ModelBuilder("idx_lits")
                 .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                 .Field("A", Kind::kString, "size:8;index:idx_a,comment:what?")
                 .Field("B", Kind::kString, "size:8")
                 .TableComment("trailing\\")
                 .Build();
  st = M()->CreateTable({ModelValue::ByValue(idx)});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(One("SELECT index_comment FROM information_schema.statistics WHERE table_schema = DATABASE() AND index_name = 'idx_a'"),
            "what?");
  EXPECT_EQ(One("SELECT table_comment FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'idx_lits'"),
            "trailing\\");
}

// The server reads a default back in its literal form; it is compared as the
// value it stands for.
TEST_F(MysqlMigrator, TextDefaultsWithQuotesAndBackslashesAreLeftAloneOnLaterRuns) {
  // Besides quotes and backslashes, the texts include a literal tab and newline, the word NULL as
  // text, and the empty string. Each must stay a real default value.
  const std::vector<std::string> texts = {"it's", "a''b", "back\\slash", "trailing\\", "tab\tx", "nl\nx", "NULL", ""};
  auto model = [&] {
    auto b = ModelBuilder("defaults");
    b.Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64);
    for (size_t i = 0; i < texts.size(); ++i)
      b.Field("C" + std::to_string(i), Kind::kString, "size:16").DefaultValue(texts[i]);
    return b.Build();
  };
  auto st = M()->AutoMigrate({ModelValue::ByValue(model())});
  ASSERT_TRUE(st) << st.error().What();
  Take();
  Run("INSERT INTO defaults (id) VALUES (1)");
  auto row = Rows("SELECT * FROM defaults");
  ASSERT_EQ(row.size(), 1u);
  // The first column (id) is skipped; the rest must equal the texts in order.
  EXPECT_EQ(std::vector<std::string>(row[0].begin() + 1, row[0].end()), texts);
  auto cols = M()->ColumnTypes(ModelValue::TableName("defaults"));
  ASSERT_TRUE(cols) << cols.error().What();
  // ColumnTypes reports each default as the value it stands for, not the server's quoted form, so
  // "NULL" and "" compare equal to the model's defaults.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*cols)[i + 1].default_value, texts[i]) << texts[i];
  // Because defaults compare by value, neither later run issues a statement.
  for (int run = 0; run < 2; ++run) {
    st = M()->AutoMigrate({ModelValue::ByValue(model())});
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(Take(), V{});
  }
}

std::shared_ptr<orm::Model> Users() {
  return ModelBuilder("users").Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64).Build();
}
// The foreign key from user_id to users.id uses ON DELETE CASCADE. The check on amount becomes the
// constraint chk_orders_amount and the key becomes fk_orders_users.
std::shared_ptr<orm::Model> Orders() {
  return ModelBuilder("orders")
      .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
      .Field("UserID", Kind::kInt, "", 64)
      .Field("Amount", Kind::kInt, "check:amount > 0", 64)
      .ForeignKey({"user_id"}, "users", {"id"}, "CASCADE")
      .Build();
}

TEST_F(MysqlMigrator, TablesAreCreatedAndDroppedInDependencyOrder) {
  auto users = Users(), orders = Orders();
  // orders is passed first, but users is created first because orders references it.
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(orders), ModelValue::ByValue(users)}));
  EXPECT_EQ(Take(), (V{"CREATE TABLE `users` (`id` bigint AUTO_INCREMENT,PRIMARY KEY (`id`)) CHARACTER SET utf8mb4 COLLATE "
                       "utf8mb4_bin",
                       "CREATE TABLE `orders` (`id` bigint AUTO_INCREMENT,`user_id` bigint,`amount` bigint,PRIMARY KEY (`id`),"
                       "CONSTRAINT `fk_orders_users` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`) ON DELETE CASCADE,"
                       "CONSTRAINT `chk_orders_amount` CHECK (amount > 0)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"}));
  EXPECT_TRUE(M()->HasConstraint(ModelValue::ByRef(orders), "fk_orders_users"));
  EXPECT_TRUE(M()->HasConstraint(ModelValue::ByRef(orders), "chk_orders_amount"));
  // On dropping, the order reverses to orders then users, and the drops run between
  // FOREIGN_KEY_CHECKS = 0 and = 1.
  ASSERT_TRUE(M()->DropTable({ModelValue::ByValue(users), ModelValue::ByValue(orders)}));
  EXPECT_EQ(Take(), (V{"SET FOREIGN_KEY_CHECKS = 0;", "DROP TABLE IF EXISTS `orders` CASCADE",
                       "DROP TABLE IF EXISTS `users` CASCADE", "SET FOREIGN_KEY_CHECKS = 1;"}));
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "0");
}

TEST_F(MysqlMigrator, RenamesFollowTheServersFlags) {
  auto m = Items();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(m)}));
  Take();
  auto renamed = ModelBuilder("items")
                     .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                     .Field("Title", Kind::kString, "size:64")
                     .Build();
  // Initialize set this flag, so the rename is written as CHANGE, which needs the full column
  // definition.
  ASSERT_TRUE(dialect_->config.DontSupportRenameColumn);  // MariaDB
  // The new name "Title" is looked up as a field of the model, and its column name and type go
  // into the CHANGE statement.
  ASSERT_TRUE(M()->RenameColumn(ModelValue::ByRef(renamed), "name", "Title"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` CHANGE `name` `title` varchar(64)"}));
  EXPECT_TRUE(M()->HasColumn(ModelValue::TableName("items"), "title"));
  // The new name must be a field of the model; "b" is not, so the call fails before any statement.
  auto missing = M()->RenameColumn(ModelValue::ByRef(renamed), "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to look up field with name: b");
  dialect_->config.DontSupportRenameColumn = false;
  // With the flag cleared, the rename uses RENAME COLUMN and only needs the target field's column
  // name.
  ASSERT_TRUE(M()->RenameColumn(ModelValue::ByRef(m), "title", "Name"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` RENAME COLUMN `title` TO `name`"}));
  auto cols = M()->ColumnTypes(ModelValue::TableName("items"));
  ASSERT_TRUE(cols);
  EXPECT_EQ((*cols)[1].Name(), "name");

  // Indexes: MariaDB drops and re-creates; the index's comment stays behind.
  auto indexed = ModelBuilder("items")
                     .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                     .Field("Name", Kind::kString, "size:64;index:idx_name,comment:'x',type:BTREE")
                     .Build();
  ASSERT_TRUE(M()->CreateIndex(ModelValue::ByRef(indexed), "idx_name"));
  // The second CreateIndex finds the index already present and records nothing, so only one
  // statement is taken.
  ASSERT_TRUE(M()->CreateIndex(ModelValue::ByRef(indexed), "idx_name"));
  EXPECT_EQ(Take(), (V{"CREATE INDEX `idx_name` ON `items`(`name`) USING BTREE COMMENT 'x'"}));
  // An index name that no field declares fails with an error and no statement.
  auto bad = M()->CreateIndex(ModelValue::ByRef(indexed), "idx_none");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed to create index with name idx_none");
  // This server drops and re-creates the index under its new name, and the re-created index
  // carries no COMMENT.
  ASSERT_TRUE(M()->RenameIndex(ModelValue::ByRef(indexed), "idx_name", "idx_title"));
  EXPECT_EQ(Take(), (V{"DROP INDEX `idx_name` ON `items`", "CREATE INDEX `idx_title` ON `items`(`name`) USING BTREE"}));
  auto idx = M()->GetIndexes(ModelValue::TableName("items"));
  ASSERT_TRUE(idx);
  // In the server's name order (without regard to case).
  ASSERT_EQ(idx->size(), 2u);
  // PRIMARY sorts after idx_title because the server orders names without regard to case.
  EXPECT_EQ((*idx)[1].name, "PRIMARY");
  EXPECT_EQ((*idx)[1].primary_key, true);
  EXPECT_EQ((*idx)[1].unique, true);
  EXPECT_EQ((*idx)[0].name, "idx_title");
  EXPECT_EQ((*idx)[0].primary_key, false);
  EXPECT_EQ((*idx)[0].unique, false);
  EXPECT_EQ((*idx)[0].columns, V{"name"});
  // With DontSupportRenameIndex cleared, the rename is a single RENAME INDEX.
  dialect_->config.DontSupportRenameIndex = false;
  ASSERT_TRUE(M()->RenameIndex(ModelValue::ByRef(indexed), "idx_title", "idx_name"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` RENAME INDEX `idx_title` TO `idx_name`"}));
}

TEST_F(MysqlMigrator, DropConstraintWritesByKindWhenTheServerLacksDropConstraint) {
  auto users = Users(), orders = Orders();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(users), ModelValue::ByValue(orders)}));
  Run("CREATE INDEX idx_amount ON orders (amount)");
  Take();
  // MariaDB has DROP CONSTRAINT; the other forms are written as older servers
  // need them. MariaDB refuses DROP CHECK, so that one is only recorded.
  dialect_->config.DontSupportDropConstraint = true;
  orm::Handle dry = handle_->Session();
  dry.DryRun = true;
  // The DROP CHECK form runs only in a dry-run session, so it is recorded but never sent.
  ASSERT_TRUE(dry.Migrator()->DropConstraint(ModelValue::ByRef(orders), "chk_orders_amount"));
  // With DontSupportDropConstraint set, a foreign key is dropped by DROP FOREIGN KEY and a plain
  // index by DROP INDEX.
  ASSERT_TRUE(M()->DropConstraint(ModelValue::ByRef(orders), "fk_orders_users"));
  ASSERT_TRUE(M()->DropConstraint(ModelValue::ByRef(orders), "idx_amount"));
  // A name matching no constraint or index writes nothing and still succeeds.
  ASSERT_TRUE(M()->DropConstraint(ModelValue::ByRef(orders), "no_such_thing"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `orders` DROP CHECK `chk_orders_amount`",
                       "ALTER TABLE `orders` DROP FOREIGN KEY `fk_orders_users`",
                       "ALTER TABLE `orders` DROP INDEX `idx_amount`"}));
  EXPECT_FALSE(M()->HasConstraint(ModelValue::ByRef(orders), "fk_orders_users"));
  dialect_->config.DontSupportDropConstraint = false;
  // With the flag cleared, any constraint is dropped with DROP CONSTRAINT.
  ASSERT_TRUE(M()->DropConstraint(ModelValue::ByRef(orders), "chk_orders_amount"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `orders` DROP CONSTRAINT `chk_orders_amount`"}));
  EXPECT_FALSE(M()->HasConstraint(ModelValue::ByRef(orders), "chk_orders_amount"));
}

TEST_F(MysqlMigrator, DropConstraintNamedByItsFieldDropsTheUniqueConstraintByItsOwnName) {
  Run("CREATE TABLE items (id bigint AUTO_INCREMENT PRIMARY KEY, code varchar(32), "
      "CONSTRAINT uni_items_code UNIQUE (code)) COLLATE utf8mb4_bin");
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Code", Kind::kString, "size:32;unique")
               .Build();
  dialect_->config.DontSupportDropConstraint = true;
  // "Code" names a field, not a constraint. Its unique constraint is found under the derived name
  // uni_items_code and dropped as an index.
  auto st = M()->DropConstraint(ModelValue::ByRef(m), "Code");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` DROP INDEX `uni_items_code`"}));
  EXPECT_FALSE(M()->HasConstraint(ModelValue::ByRef(m), "uni_items_code"));
  // An empty column_key shows the column is no longer part of any key.
  EXPECT_EQ(Col("items", "code", "column_key"), "");
}

TEST_F(MysqlMigrator, AColumnsUniquenessMovesFromConstraintToNamedIndex) {
  Run("CREATE TABLE items (id bigint AUTO_INCREMENT PRIMARY KEY, code varchar(32), CONSTRAINT uni_items_code UNIQUE (code)) COLLATE utf8mb4_bin");
  auto m = ModelBuilder("items")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Code", Kind::kString, "size:32;uniqueIndex:idx_code")
               .Build();
  auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  // The field now declares a named unique index, so the old uni_ constraint is dropped before
  // idx_code is created.
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` DROP CONSTRAINT `uni_items_code`",
                       "CREATE UNIQUE INDEX `idx_code` ON `items`(`code`)"}));
  auto idx = M()->GetIndexes(ModelValue::TableName("items"));
  ASSERT_TRUE(idx);
  V names;
  for (const auto& i : *idx) names.push_back(i.name);
  EXPECT_EQ(names, (V{"idx_code", "PRIMARY"}));
  // Once the index exists, the next run leaves the table alone.
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(m)}));
  EXPECT_EQ(Take(), V{});
}

TEST_F(MysqlMigrator, AUniqueFieldAddedToAPopulatedTableIsUniqueAfterOneRun) {
  Run("CREATE TABLE items (id bigint AUTO_INCREMENT PRIMARY KEY, name varchar(64)) COLLATE utf8mb4_bin");
  Run("INSERT INTO items (name) VALUES ('a'), ('b')");
  auto model = [](const std::string& code_tag) {
    return ModelBuilder("items")
        .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
        .Field("Name", Kind::kString, "size:64")
        .Field("Code", Kind::kString, code_tag)
        .Build();
  };
  auto st = M()->AutoMigrate({ModelValue::ByValue(model("size:32;unique"))});
  ASSERT_TRUE(st) << st.error().What();
  // The column and its unique constraint are added in one ALTER, so the column can never exist
  // without its uniqueness.
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` ADD `code` varchar(32), ADD CONSTRAINT `uni_items_code` UNIQUE (`code`)"}));
  EXPECT_EQ(Col("items", "code", "column_key"), "UNI");
  Run("UPDATE items SET code = 'x' WHERE id = 1");
  // A second row given the same code is refused by the new constraint.
  EXPECT_FALSE(admin_->Exec("UPDATE items SET code = 'x' WHERE id = 2", {}, sql::Cache::kNo));
  st = M()->AutoMigrate({ModelValue::ByValue(model("size:32;unique"))});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), V{});
  // A unique column that the existing rows would fill with one value is
  // refused whole: no column without its uniqueness.
  Run("ALTER TABLE items DROP COLUMN code");
  // not null with default t would fill both existing rows with "t", so the combined ALTER fails as
  // a duplicate key.
  st = M()->AutoMigrate({ModelValue::ByValue(model("size:32;unique;not null;default:t"))});
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::Is(st.error(), sql::ErrDuplicatedKey())) << st.error().What();
  // Because the ALTER failed whole, the code column does not exist at all.
  EXPECT_EQ(Col("items", "code", "column_type"), "<none>");
}

// MySQL column names are the same names in any letter case.
TEST_F(MysqlMigrator, ColumnsAreMatchedWithoutRegardToLetterCase) {
  Run("CREATE TABLE items (id bigint AUTO_INCREMENT PRIMARY KEY, Title varchar(64), Code varchar(8), "
      "UNIQUE KEY extra_code (Code)) COLLATE utf8mb4_bin");
  Run("INSERT INTO items (Title, Code) VALUES ('t', 'c')");
  auto model = [] {
    return ModelBuilder("items")
        .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
        .Field("Title", Kind::kString, "size:64")
        .Field("Code", Kind::kString, "size:8;unique")
        .Build();
  };
  auto st = M()->AutoMigrate({ModelValue::ByValue(model())});
  ASSERT_TRUE(st) << st.error().What();
  // The existing unique key extra_code is not the model's name, so it is dropped and
  // uni_items_code added. Code and code are matched as one column.
  EXPECT_EQ(Take(), (V{"DROP INDEX `extra_code` ON `items`",
                       "ALTER TABLE `items` ADD CONSTRAINT `uni_items_code` UNIQUE (`code`)"}));
  EXPECT_EQ(Rows("SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                 "table_name = 'items' ORDER BY ordinal_position"),
            (std::vector<V>{{"id"}, {"Title"}, {"Code"}}));
  EXPECT_EQ(Rows("SELECT Title, Code FROM items"), (std::vector<V>{{"t", "c"}}));
  st = M()->AutoMigrate({ModelValue::ByValue(model())});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Take(), V{});
}

TEST_F(MysqlMigrator, AModelWithANameThatCannotBeQuotedIsRefusedBeforeAnyStatement) {
  Run("CREATE TABLE victim (x int)");
  // Each name holds a backquote, a double dot or an injected fragment, and none can be quoted as
  // one identifier.
  for (const char* column : {"`. , victim --", "a..b", "`x"}) {
    auto m = ModelBuilder("items")
                 .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
                 .Field("Bad", Kind::kString, std::string("size:8;column:") + column)
                 .Build();
    auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
    ASSERT_FALSE(st) << column;
    EXPECT_TRUE(st.error().What().starts_with("refused identifier")) << st.error().What();
    // Take(false) includes reads, so not even a SELECT ran before the refusal.
    EXPECT_EQ(Take(false), V{}) << column;
  }
  // Only the pre-made table remains: nothing was created or dropped.
  EXPECT_EQ(One("SELECT group_concat(table_name) FROM information_schema.tables WHERE table_schema = DATABASE()"),
            "victim");
}

TEST_F(MysqlMigrator, DryRunReadsTheCatalogueButChangesNothing) {
  // DryRun on the shared handle makes every migrator from M() a dry one for the rest of the test.
  handle_->DryRun = true;
  auto m = Items();
  ASSERT_TRUE(M()->AutoMigrate({ModelValue::ByValue(m)}));
  auto all = Take(false);
  ASSERT_GE(all.size(), 2u);
  // A dry run still issues reads: SELECT DATABASE() comes first, and the CREATE TABLE is only
  // recorded.
  EXPECT_EQ(all[0], "SELECT DATABASE()");
  EXPECT_TRUE(all.back().starts_with("CREATE TABLE `items`"));
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "0");
  // The statements of a change are only recorded.
  orm::Handle live = handle_->Session();
  live.DryRun = false;
  ASSERT_TRUE(live.Migrator()->CreateTable({ModelValue::ByValue(m)}));
  Take();
  // Adding a column that already exists and dropping the table are only recorded, so the table
  // count stays at one.
  ASSERT_TRUE(M()->AddColumn(ModelValue::ByRef(m), "ID"));
  ASSERT_TRUE(M()->DropTable({ModelValue::ByRef(m)}));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `items` ADD `id` bigint AUTO_INCREMENT, ADD PRIMARY KEY (`id`)",
                       "SET FOREIGN_KEY_CHECKS = 0;", "DROP TABLE IF EXISTS `items` CASCADE",
                       "SET FOREIGN_KEY_CHECKS = 1;"}));
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "1");
  // A dry run gives the table detail no row.
  auto again = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "table character set query result is nil");
}

TEST_F(MysqlMigrator, InspectionAnswersFromTheCatalogue) {
  auto m = Videos();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(m)}));
  auto mig = M();
  auto& my = dynamic_cast<Migrator&>(*mig);
  EXPECT_EQ(my.CurrentDatabase(), db_.name());
  orm::Statement stmt;
  // A name with exactly one dot splits into schema and table. No dot or more than one dot gives
  // the current database with the whole name.
  EXPECT_EQ(my.CurrentSchema(stmt, "shop.orders"), (std::pair<std::string, std::string>{"shop", "orders"}));
  EXPECT_EQ(my.CurrentSchema(stmt, "orders"), (std::pair<std::string, std::string>{db_.name(), "orders"}));
  EXPECT_EQ(my.CurrentSchema(stmt, "a.b.c"), (std::pair<std::string, std::string>{db_.name(), "a.b.c"}));
  auto tables = my.GetTables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, V{"videos"});
  auto type = my.TableType(ModelValue::ByRef(m));
  ASSERT_TRUE(type) << type.error().What();
  EXPECT_EQ(type->name, "videos");
  EXPECT_EQ(type->type, "BASE TABLE");
  EXPECT_EQ(type->comment, "the videos");
  // TableType of a missing table fails rather than returning an empty result.
  auto none = my.TableType(ModelValue::TableName("nope"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "table type query result is nil");
  auto detail = my.TableDetail(ModelValue::ByRef(m));
  ASSERT_TRUE(detail) << detail.error().What();
  EXPECT_EQ(detail->CharSetName, "utf8mb4");
  EXPECT_EQ(detail->CollationName, "utf8mb4_bin");
  EXPECT_EQ(detail->Columns.size(), 3u);
  EXPECT_FALSE(my.TableDetail(ModelValue::TableName("nope")));
  // Views are not offered.
  EXPECT_FALSE(my.CreateView("v"));
  // A server that drops UNIQUE from altered columns (TiDB).
  dialect_->config.DontSupportRenameColumnUnique = true;
  // The declared type includes UNIQUE. With DontSupportRenameColumnUnique set, AlterColumn writes
  // the MODIFY without it.
  auto uniq = ModelBuilder("videos").Field("Uid", Kind::kString).DeclaredType("varchar(32) UNIQUE NOT NULL").Build();
  orm::Handle dry = handle_->Session();
  dry.DryRun = true;
  Take();
  ASSERT_TRUE(dry.Migrator()->AlterColumn(ModelValue::ByRef(uniq), "uid"));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `videos` MODIFY COLUMN `uid` varchar(32) NOT NULL"}));
}

TEST_F(MysqlMigrator, TableOptionsSetTheCharacterSetOfNewTablesAndTextColumns) {
  orm::Handle h = handle_->Session();
  // The session's table options replace the default charset suffix of CREATE TABLE.
  h.TableOptions = "ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci";
  auto m = ModelBuilder("latin")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("Code", Kind::kString, "type:varchar(8)")
               .Build();
  ASSERT_TRUE(h.Migrator()->CreateTable({ModelValue::ByValue(m)}));
  // The text column takes CHARACTER SET and COLLATE from the options rather than from the utf8mb4
  // default.
  EXPECT_EQ(Take(), (V{"CREATE TABLE `latin` (`id` bigint AUTO_INCREMENT,`code` varchar(8) CHARACTER SET latin1 COLLATE "
                       "latin1_swedish_ci,PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci"}));
  EXPECT_EQ(Col("latin", "code", "collation_name"), "latin1_swedish_ci");
  // Migrated again under the same options, nothing changes.
  ASSERT_TRUE(h.Migrator()->AutoMigrate({ModelValue::ByValue(m)}));
  EXPECT_EQ(Take(), V{});
  ASSERT_TRUE(M()->RenameTable(ModelValue::TableName("latin"), ModelValue::TableName("latin2")));
  EXPECT_EQ(Take(), (V{"ALTER TABLE `latin` RENAME TO `latin2`"}));
  EXPECT_TRUE(M()->HasTable(ModelValue::TableName("latin2")));
}

// Every run is a new process with its model built afresh; the table, named
// with its database, already holds rows when the unique field arrives.
TEST_F(MysqlMigrator, AutoMigrateRunTwiceMoreIssuesNoStatement) {
  // The table name carries the database prefix, so quoting writes `db`.`things`. The constraint
  // name includes the database name too.
  const std::string table = db_.name() + ".things";
  auto model = [&](bool with_code) {
    auto b = ModelBuilder(table);
    b.Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64);
    b.Field("Quote", Kind::kString, "size:16").DefaultValue(std::string("it's"));
    b.Field("Slash", Kind::kString, "size:16").DefaultValue(std::string("a\\b\\"));
    b.Field("Big", Kind::kInt, "", 64);
    b.Field("Mood", Kind::kString, "type:MoodKind");
    b.Field("Note", Kind::kString, "size:32;comment:it's a \\ note");
    if (with_code) b.Field("Code", Kind::kString, "size:32;unique");
    return b.EnumInfo({{"MoodKind", {"x", "('Calm','Angry')", "y"}}}).Build();
  };
  auto st = M()->AutoMigrate({ModelValue::ByValue(model(false))});
  ASSERT_TRUE(st) << st.error().What();
  // Rows exist before the unique code column arrives, including a value above 32 bits.
  Run("INSERT INTO things (big, mood) VALUES (3000000000, 'Calm'), (1, 'Angry')");
  Take();
  for (int run = 1; run <= 3; ++run) {
    st = M()->AutoMigrate({ModelValue::ByValue(model(true))});
    ASSERT_TRUE(st) << "run " << run << ": " << st.error().What();
    auto changes = Take();
    if (run == 1) {
      // Only the first run changes anything, adding code and its constraint in one statement.
      // Later runs find defaults, widths, enums and comments all equal.
      EXPECT_EQ(changes, (V{"ALTER TABLE `" + db_.name() + "`.`things` ADD `code` varchar(32), ADD CONSTRAINT `uni_" +
                            db_.name() + "_things_code` UNIQUE (`code`)"}));
    } else {
      EXPECT_EQ(changes, V{}) << "run " << run;
    }
  }
  EXPECT_EQ(Col("things", "code", "column_key"), "UNI");
  EXPECT_EQ(Col("things", "big", "column_type"), "bigint(20)");
  EXPECT_EQ(Col("things", "mood", "column_type"), "enum('Calm','Angry')");
  EXPECT_EQ(Col("things", "note", "column_comment"), "it's a \\ note");
  // Both existing rows keep their values and defaults through the runs.
  EXPECT_EQ(Rows("SELECT quote, slash, big, mood FROM things ORDER BY id"),
            (std::vector<V>{{"it's", "a\\b\\", "3000000000", "Calm"}, {"it's", "a\\b\\", "1", "Angry"}}));
}

// One connection in the pool: whatever a failed drop leaves on its session
// is what the next statement gets.
class MysqlMigratorOneConnection : public MysqlMigrator {
 protected:
  // max_open_ is set before SetUp builds the pool, so the pool holds a single connection that
  // every statement shares.
  MysqlMigratorOneConnection() { max_open_ = 1; }
};

TEST_F(MysqlMigratorOneConnection, AFailedDropTableRestoresForeignKeyChecks) {
  auto users = Users(), orders = Orders();
  ASSERT_TRUE(M()->CreateTable({ModelValue::ByValue(users), ModelValue::ByValue(orders)}));
  const std::string too_long(70, 'x');
  // The second table name is 70 characters, too long for the server, so the drop fails after
  // FOREIGN_KEY_CHECKS was turned off.
  auto st = M()->DropTable({ModelValue::ByValue(users), ModelValue::TableName(too_long)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), 1103) << st.error().What();  // incorrect table name
  auto rows = handle_->Raw("SELECT @@SESSION.foreign_key_checks");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  // The same single connection reports foreign_key_checks back at 1 after the failure.
  EXPECT_EQ(rows->rows[0].Text(0), "1");
  // With checks restored, an order for a missing user is refused.
  auto orphan = handle_->Exec("INSERT INTO orders (user_id, amount) VALUES (42, 1)");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(sql::Is(orphan.error(), sql::ErrForeignKeyViolated())) << orphan.error().What();
  // The failure did not close the connection or open another.
  EXPECT_EQ(pool_->GetStats().open, 1);
}

// A session whose SQL mode lets a statement cut values with a warning: a
// column change that would cut data fails all the same, and the session's
// mode is left as it was.
TEST_F(MysqlMigratorOneConnection, AShorterColumnOverLongerDataFailsWhateverTheSessionsSqlMode) {
  Run("CREATE TABLE words (id bigint AUTO_INCREMENT PRIMARY KEY, n varchar(10)) COLLATE utf8mb4_bin");
  Run("INSERT INTO words (n) VALUES ('abcdefghij')");
  // The only pooled connection is switched to a mode without strict checks, under which a plain
  // statement would cut values with a warning.
  ASSERT_TRUE(handle_->Exec("SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'"));
  auto m = ModelBuilder("words")
               .Field("ID", Kind::kInt, "primaryKey;autoIncrement", 64)
               .Field("N", Kind::kString, "size:4")
               .Build();
  auto st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_FALSE(st);
  // The shortening still fails with data truncated (1265), and the value and column type stay as
  // they were.
  EXPECT_EQ(st.error().Code(), 1265) << st.error().What();  // data truncated
  EXPECT_EQ(One("SELECT n FROM words"), "abcdefghij");
  EXPECT_EQ(Col("words", "n", "column_type"), "varchar(10)");
  auto mode = handle_->Raw("SELECT @@SESSION.sql_mode");
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->rows.size(), 1u);
  // The session keeps the mode it was given; the migrator left it unchanged.
  EXPECT_EQ(mode->rows[0].Text(0), "NO_ENGINE_SUBSTITUTION");
  EXPECT_EQ(pool_->GetStats().open, 1);
  // Over data that fits, the same change goes through.
  Run("UPDATE words SET n = 'abcd'");
  // Once every value fits in four characters, the same AutoMigrate succeeds and the column becomes
  // varchar(4).
  st = M()->AutoMigrate({ModelValue::ByValue(m)});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Col("words", "n", "column_type"), "varchar(4)");
}

}  // namespace
}  // namespace plomb::db::mysql
