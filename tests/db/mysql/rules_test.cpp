// Column types, literals and the small text rules of the MySQL dialect and
// migrator; no server needed.

#include <gtest/gtest.h>

#include "db/mysql/migrator.h"
#include "db/mysql/mysql.h"
#include "platform/orm/schema.h"

namespace plomb::db::mysql {
namespace {

using orm::Kind;
using orm::ModelBuilder;

struct TypeCase {
  Kind kind;
  std::string tag;
  int bits;
  std::string want;
};

// Builds a one-table model holding a single field "F" and looks it up by its database name "f", so
// the builder's name mapping must turn "F" into "f". Enum info is attached only when some is
// passed, so each row of the main table runs without enums.
std::string TypeOf(const Dialector& d, const TypeCase& c, orm::EnumInfo enums = {}) {
  auto b = ModelBuilder("t");
  b.Field("F", c.kind, c.tag, c.bits);
  if (!enums.empty()) b.EnumInfo(enums);
  auto m = b.Build();
  return d.DataTypeOf(*m->FieldByDBName("f"));
}

// Every row shares one Dialector. Its config is changed only after the loop, so each row sees the
// default string size, charset and collation.
TEST(MysqlColumnTypes, EachKindFollowsItsRule) {
  Dialector d;
  TypeCase cases[] = {
      {Kind::kString, "", 0, "longtext"},
      {Kind::kString, "primaryKey", 0, "varchar(191)"},
      {Kind::kString, "index", 0, "varchar(191)"},
      {Kind::kString, "default:x", 0, "varchar(191)"},
      {Kind::kString, "size:65535", 0, "varchar(65535)"},
      {Kind::kString, "size:65536", 0, "mediumtext"},
      {Kind::kString, "size:16777216", 0, "mediumtext"},
      {Kind::kString, "size:16777217", 0, "longtext"},
      {Kind::kTime, "", 0, "time NULL"},
      {Kind::kTime, "precision:3", 0, "time(3) NULL"},
      {Kind::kTime, "not null", 0, "time"},
      {Kind::kInt, "", 64, "bigint"},
      {Kind::kUint, "", 64, "bigint unsigned"},
      {Kind::kInt, "", 32, "int"},
      {Kind::kInt, "", 16, "int"},
      {Kind::kInt, "type:int", 64, "int"},
      {Kind::kInt, "autoIncrement", 64, "bigint AUTO_INCREMENT"},
      {Kind::kUint, "", 32, "int unsigned"},
      {Kind::kUint, "type:bigint;size:20", 64, "bigint(20) unsigned"},
      {Kind::kInt, "type:smallint;autoIncrement", 16, "smallint AUTO_INCREMENT"},
      {Kind::kInt, "primaryKey;type:bigint;default:auto_random()", 64, "bigint auto_random"},
      {Kind::kUint, "primaryKey;type:uint;default: AUTO_RANDOM() ", 64, "bigint unsigned auto_random"},
      {Kind::kBool, "", 0, "boolean"},
      {Kind::kFloat, "", 32, "float"},
      {Kind::kFloat, "", 64, "double"},
      {Kind::kFloat, "precision:10;scale:2", 64, "decimal(10, 2)"},
      {Kind::kBytes, "size:100", 0, "varbinary(100)"},
      {Kind::kBytes, "size:65536", 0, "mediumblob"},
      {Kind::kBytes, "", 0, "longblob"},
      {Kind::kTime, "type:datetime", 0, "datetime NULL"},
      {Kind::kTime, "type:datetime;not null", 0, "datetime NOT NULL"},
      {Kind::kTime, "type:timestamp", 0, "timestamp NULL"},
      {Kind::kTime, "type:timestamp;not null", 0, "timestamp"},
      {Kind::kString, "type:varchar(32)", 0, "varchar(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {Kind::kInt, "type:integer;autoIncrement", 64, "integer AUTO_INCREMENT"},
      {Kind::kString, "type:json", 0, "json"},
  };
  // The tag is streamed on failure so the failing row can be found; the empty-tag rows can still
  // only be told apart by kind and bits.
  for (const auto& c : cases) EXPECT_EQ(TypeOf(d, c), c.want) << c.tag;
  // With a default string size set, an untagged string becomes varchar(256) instead of the
  // longtext the loop expected.
  d.config.DefaultStringSize = 256;
  EXPECT_EQ(TypeOf(d, {Kind::kString, "", 0, ""}), "varchar(256)");
  // A set charset and collation replace the utf8mb4/utf8mb4_bin suffix seen on the varchar(32)
  // row.
  d.CharSet = "latin1";
  d.Collation = "latin1_swedish_ci";
  EXPECT_EQ(TypeOf(d, {Kind::kString, "type:text", 0, ""}), "text CHARACTER SET latin1 COLLATE latin1_swedish_ci");
}

// DataTypeOf writes back into the field as well as returning text. The model is built once, so
// these checks see whatever earlier calls left behind.
TEST(MysqlColumnTypes, RulesStoreWhatTheyDeriveInTheField) {
  Dialector d;
  auto m = ModelBuilder("t")
               .Field("ID", Kind::kInt, "primaryKey;type:bigint;default:auto_random()")
               .Field("State", Kind::kString, "type:state_enum")
               .Field("Mode", Kind::kString, "type:mode_enum")
               .EnumInfo({{"state_enum", {"x", "('on','off')", "y"}}, {"mode_enum", {"x", "('a')"}}})
               .Build();
  EXPECT_EQ(d.DataTypeOf(*m->FieldByDBName("id")), "bigint auto_random");
  // Calling DataTypeOf has cleared the field's auto_random() default, so the keyword appears only
  // in the column type.
  EXPECT_EQ(m->FieldByDBName("id")->DefaultValue, "");
  EXPECT_EQ(d.DataTypeOf(*m->FieldByDBName("state")), "enum('on','off')");
  // The enum type is built from the second of the three texts listed for state_enum and is stored
  // on the field.
  EXPECT_EQ(m->FieldByDBName("state")->DataType, "enum('on','off')");
  // Two texts make no enum type.
  EXPECT_EQ(d.DataTypeOf(*m->FieldByDBName("mode")), "mode_enum");
}

TEST(MysqlLiterals, QuotesAndBackslashesAreDoubled) {
  Dialector d;
  struct Case {
    sql::Value v;
    std::string want;
  } cases[] = {
      {std::string("it's"), "'it''s'"},
      {std::string("a\\b"), "'a\\\\b'"},
      {std::string("ends\\"), "'ends\\\\'"},
      {std::string("what?"), "'what?'"},
      {int64_t{-7}, "-7"},
      {true, "true"},
      {sql::Value(), "NULL"},
  };
  // A backslash at the end of a string is doubled, so it cannot escape the closing quote. A "?"
  // inside a string literal is kept as is.
  for (const auto& c : cases) EXPECT_EQ(d.Literal(c.v), c.want);
  std::vector<sql::Value> vars{int64_t{1}, std::string("x?")};
  // Placeholders are filled in order. The third "?" has no value and stays, and the "?" inside
  // 'x?' is not taken as a placeholder.
  EXPECT_EQ(d.Explain("a = ? AND b = ? AND c = ?", vars), "a = 1 AND b = 'x?' AND c = ?");
}

TEST(MysqlTableOptions, CharSetAndCollationNeedBoth) {
  using P = std::pair<std::string, std::string>;
  // Charset and collation are taken only when both appear; otherwise, including on empty input,
  // the result is utf8mb4/utf8mb4_bin.
  EXPECT_EQ(getCharSetAndCollation("ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci"),
            (P{"latin1", "latin1_swedish_ci"}));
  EXPECT_EQ(getCharSetAndCollation("ENGINE=InnoDB DEFAULT CHARSET=latin1"), (P{"utf8mb4", "utf8mb4_bin"}));
  EXPECT_EQ(getCharSetAndCollation(""), (P{"utf8mb4", "utf8mb4_bin"}));
  // The aliases work both ways, bool to tinyint and tinyint to bool. A type with no alias gives an
  // empty list.
  EXPECT_EQ(TypeAliases("bool"), std::vector<std::string>{"tinyint"});
  EXPECT_EQ(TypeAliases("tinyint"), std::vector<std::string>{"bool"});
  EXPECT_TRUE(TypeAliases("int").empty());
}

TEST(MysqlColumnDefaults, SurroundingQuotesComeOff) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"'abc'", "abc"}, {"''abc''", "abc"}, {"''", ""}, {"'ab\\'", "'ab\\'"}, {"NULL", "NULL"}, {"0", "0"}, {"'", "'"},
  };
  // Repeated outer quotes all come off, so ''abc'' gives abc. A value whose last quote follows a
  // backslash, or a lone quote, comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(UnquoteColumnDefault(c.in), c.want) << c.in;
  // MariaDB's literal form of a text default.
  struct Literal {
    std::string in;
    std::optional<std::string> want;
  } literals[] = {
      {"'it''s'", "it's"},     {"'a\\\\b'", "a\\b"},   {"'end\\\\'", "end\\"},   {"'nl\\nx'", "nl\nx"},
      {"''", ""},              {"''''", "'"},          {"'NULL'", "NULL"},       {"'50\\%'", "50\\%"},
      {"NULL", std::nullopt},  {"5", std::nullopt},    {"current_timestamp()", std::nullopt},
      {"'a'b'", std::nullopt}, {"'a\\'", std::nullopt}, {"'", std::nullopt},
  };
  for (const auto& c : literals) EXPECT_EQ(ReadStringLiteral(c.in), c.want) << c.in;
  EXPECT_EQ(trimSingleQuotes("'user name'"), "user name");
  EXPECT_EQ(trimSingleQuotes("''"), "");
}

TEST(MysqlMigratePrimaryKey, OnlyAnAutoIncrementTagKeepsTheDefaultOut) {
  auto m = ModelBuilder("t")
               .Field("A", Kind::kInt, "primaryKey;autoIncrement")
               .Field("B", Kind::kInt, "primaryKey;autoIncrement:false")
               .Field("C", Kind::kInt, "primaryKey")
               .Build();
  // Only a true autoIncrement tag returns false. "autoIncrement:false" counts the same as no tag.
  EXPECT_FALSE(migratePrimaryKey(*m->FieldByDBName("a")));
  EXPECT_TRUE(migratePrimaryKey(*m->FieldByDBName("b")));
  EXPECT_TRUE(migratePrimaryKey(*m->FieldByDBName("c")));
}

// Non-TiDB versions succeed with tidb false and zero parts. For TiDB, the error names the first
// part after "-TiDB-v" that is missing or not a number.
TEST(MysqlTiDBVersion, ReadsTheThirdPartOfTheVersion) {
  struct Case {
    std::string version;
    bool ok, tidb;
    int major, minor, patch;
    std::string error;
  } cases[] = {
      {"5.7.25-TiDB-v6.5.0", true, true, 6, 5, 0, ""},
      {"8.0.36", true, false, 0, 0, 0, ""},
      {"10.11.2-MariaDB-1", true, false, 0, 0, 0, ""},
      {"5.7.25-TiDB-vX.1.0", false, false, 0, 0, 0, "failed to parse the version of TiDB, the major version is: X"},
      {"5.7.25-TiDB-v6.5", false, false, 0, 0, 0, "failed to parse the version of TiDB, the patch version is: "},
      {"5.7.25-TiDB-v6", false, false, 0, 0, 0, "failed to parse the version of TiDB, the minor version is: "},
  };
  // The one-connection pool exists only so each Handle can be built; the version comes from
  // config.ServerVersion.
  sql::DB pool(sql::ConnectParams{}, std::make_shared<Dialector>(), 1);
  for (const auto& c : cases) {
    Dialector d;
    d.config.ServerVersion = c.version;
    auto shared = std::make_shared<Dialector>(d);
    orm::Handle h(pool, shared);
    Migrator m(h, d);
    auto r = m.TiDBVersion();
    // ASSERT stops the test on a mismatch, because reading *r or r.error() on the wrong branch
    // would be invalid.
    ASSERT_EQ(bool(r), c.ok) << c.version;
    if (!r) {
      EXPECT_EQ(r.error().What(), c.error);
      continue;
    }
    EXPECT_EQ(*r, std::make_tuple(c.tidb, c.major, c.minor, c.patch)) << c.version;
  }
}

}  // namespace
}  // namespace plomb::db::mysql
