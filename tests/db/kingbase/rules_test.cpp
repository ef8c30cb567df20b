// Column types, literals and the small text rules of the KingbaseES dialect
// and migrator; no server needed.

#include <gtest/gtest.h>

#include "db/kingbase/kingbase.h"
#include "db/kingbase/migrator.h"
#include "platform/orm/schema.h"

namespace plomb::db::kingbase {
namespace {

using orm::Kind;
using orm::ModelBuilder;

// Each row pins DataTypeOf for one kind, tag and bit width. Signed integers pick their type by
// width; an unsigned one moves up one size, so a 32-bit uint becomes bigint. autoIncrement turns
// the integer into its serial form, and "size:16" does not narrow a 64-bit int. An explicit type
// tag is kept as written, except that "integer" with autoIncrement becomes serial for a signed
// field and bigserial for a 32-bit unsigned one.
TEST(KingbaseColumnTypes, EachKindFollowsItsRule) {
  struct Case {
    Kind kind;
    std::string tag;
    int bits;
    std::string want;
  } cases[] = {
      {Kind::kInt, "", 64, "bigint"},
      {Kind::kInt, "", 32, "integer"},
      {Kind::kInt, "", 16, "smallint"},
      {Kind::kUint, "", 32, "bigint"},
      {Kind::kUint, "", 16, "integer"},
      {Kind::kInt, "primaryKey;autoIncrement", 64, "bigserial"},
      {Kind::kInt, "autoIncrement", 16, "smallserial"},
      {Kind::kInt, "size:16", 64, "bigint"},
      {Kind::kString, "", 0, "text"},
      {Kind::kString, "size:255", 0, "varchar(255)"},
      {Kind::kFloat, "", 64, "decimal"},
      {Kind::kFloat, "precision:10", 64, "numeric(10)"},
      {Kind::kFloat, "precision:10;scale:2", 64, "numeric(10, 2)"},
      {Kind::kTime, "", 0, "time"},
      {Kind::kTime, "precision:3", 0, "time(3)"},
      {Kind::kBytes, "", 0, "bytea"},
      {Kind::kBool, "", 0, "boolean"},
      {Kind::kInt, "type:integer;autoIncrement", 32, "serial"},
      {Kind::kUint, "type:integer;autoIncrement", 32, "bigserial"},
      {Kind::kInt, "type:bigserial;autoIncrement", 32, "bigserial"},
      {Kind::kString, "type:state_enum", 0, "state_enum"},
  };
  Dialector d;
  for (const auto& c : cases) {
    // The field is named "F" but is found by its column name "f". The tag and bit width are
    // streamed on failure so a failing row can be told apart from the others.
    auto m = ModelBuilder("t").Field("F", c.kind, c.tag, c.bits).Build();
    EXPECT_EQ(d.DataTypeOf(*m->FieldByDBName("f")), c.want) << c.tag << " " << c.bits;
  }
}

// Literal always doubles single quotes. It switches to the E'...' form, with each backslash
// doubled, only when the text holds a backslash. A '?' needs no escaping.
TEST(KingbaseLiterals, QuotesAreDoubledAndBackslashesTakeTheEscapeForm) {
  Dialector d;
  struct Case {
    sql::Value v;
    std::string want;
  } cases[] = {
      {std::string("it's"), "'it''s'"},          {std::string("a\\b"), "E'a\\\\b'"},
      {std::string("it's\\"), "E'it''s\\\\'"},   {std::string("what?"), "'what?'"},
      {int64_t{3}, "3"},                         {false, "false"},
      {sql::Value(), "NULL"},
  };
  // An empty sql::Value prints as NULL, integers print bare and booleans print as false/true
  // words.
  for (const auto& c : cases) EXPECT_EQ(d.Literal(c.v), c.want);
  std::vector<sql::Value> vars{int64_t{1}, std::string("x")};
  // Placeholders are 1-based indexes into vars: $1 becomes 1 and $2 becomes 'x'. $10 (past the two
  // values) and $0 (below the range) are left as written.
  EXPECT_EQ(d.Explain("$2 = $1 AND $10 = $0", vars), "'x' = 1 AND $10 = $0");
  orm::Config c;
  // Apply fills IdentifierMaxLength with 63 on a fresh config, but a value already set by the
  // caller (30 here) survives a later Apply.
  d.Apply(c);
  EXPECT_EQ(c.naming.IdentifierMaxLength, 63);
  c.naming.IdentifierMaxLength = 30;
  d.Apply(c);
  EXPECT_EQ(c.naming.IdentifierMaxLength, 30);
}

TEST(KingbaseRules, DefaultsAliasesAndExecModes) {
  struct Case {
    std::string in, want;
  } defaults[] = {
      {"'abc'::character varying", "abc"},
      {"0", "0"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"nextval('video_ids'::regclass)", "nextval('video_ids"},
      // A literal's own quotes are undone, whatever it holds.
      {"''''", "'"},
      {"'it''s'::text", "it's"},
      {"'a::b'::character varying", "a::b"},
      {"'C:\\temp'::text", "C:\\temp"},
      {"E'a\\\\b'::text", "a\\b"},
      {"'-1'::integer", "-1"},
  };
  // Quoted literals lose their surrounding quotes and any trailing "::type" cast, with doubled
  // quotes and E'' backslash escapes undone. A "::" inside the quotes stays. Bare defaults such as
  // 0 or CURRENT_TIMESTAMP pass through unchanged.
  for (const auto& c : defaults) EXPECT_EQ(parseDefaultValueValue(c.in), c.want) << c.in;
  // TypeAliases maps a short type name to the spelling the server reports. A name with no alias,
  // such as text, gives an empty list.
  EXPECT_EQ(TypeAliases("varchar"), std::vector<std::string>{"character varying"});
  EXPECT_EQ(TypeAliases("int4"), std::vector<std::string>{"integer"});
  EXPECT_TRUE(TypeAliases("text").empty());
  EXPECT_EQ(String(QueryExecMode::kCacheStatement), "cache statement");
  EXPECT_EQ(String(QueryExecMode::kSimpleProtocol), "simple protocol");
  // A value outside the enumerators prints "invalid" rather than failing.
  EXPECT_EQ(String(static_cast<QueryExecMode>(9)), "invalid");
}

}  // namespace
}  // namespace plomb::db::kingbase
