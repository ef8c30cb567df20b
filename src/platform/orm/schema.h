#pragma once
// Model descriptions: what a migrator needs to know of a table that a program
// describes in code. Models are declared with ModelBuilder (there is no
// reflection); fields carry their raw tag text beside the parsed settings,
// because some schema rules read the tag itself ("primaryKey",
// "autoIncrement:false", "type:").
//
// A Model is shared and mutable: column-type rules store what they derive
// (a comment without its quotes, an enum type word) in the field, and those
// changes stay for later statements. Whoever reads or changes a model holds
// its mutex (Handle::RunWithValue does).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace plomb::orm {

// The kind of a field's own type, as its word in column-type rules.
enum class Kind { kBool, kInt, kUint, kFloat, kString, kTime, kBytes };
std::string_view KindWord(Kind k);

// Settings of a tag: "key:value;key2" split at unescaped separators, keys
// trimmed and upper-cased, a key without value maps to itself.
std::map<std::string, std::string> ParseTagSetting(std::string_view tag, char sep);

// Names made from a table and a column, cut to the dialect's identifier limit
// (a long name keeps its start and ends in 8 hex digits of its hash).
struct NamingStrategy {
  int IdentifierMaxLength = 0;  // 0 or below: 64
  std::string FormatName(std::string_view prefix, std::string_view table, std::string_view name) const;
  std::string IndexName(std::string_view table, std::string_view column) const;
  std::string UniqueName(std::string_view table, std::string_view column) const;
  std::string CheckerName(std::string_view table, std::string_view column) const;
  std::string RelationshipFKName(std::string_view table, std::string_view name) const;
};

// "CreatedAt" -> "created_at", "ID" -> "id", "VideoURL" -> "video_url".
std::string ToDBName(std::string_view name);

class Model;

struct Field {
  std::string Name;      // field name
  std::string DBName;    // column name
  std::string DataType;  // kind word, or the explicit "type:" text; rules may replace it
  Kind FieldKind = Kind::kString;
  int Bits = 64;             // width of the field's own type (integers and floats)
  std::string DeclaredType;  // a type the field's own type declares for every database
  bool PrimaryKey = false;
  bool AutoIncrement = false;
  bool NotNull = false;
  bool Unique = false;
  bool IgnoreMigration = false;
  bool HasDefaultValue = false;
  std::string DefaultValue;                           // default text
  std::optional<sql::Value> DefaultValueInterface;    // default given as a value
  std::string UniqueIndex;  // name of a one-column unique index on this field
  std::string Comment;
  int Size = 0;
  int Precision = 0;
  int Scale = 0;
  std::string Tag;                                 // raw tag text
  std::map<std::string, std::string> TagSettings;  // upper-case keys
  const Model* Owner = nullptr;

  bool HasSetting(std::string_view key) const { return TagSettings.count(std::string(key)) != 0; }
  std::string Setting(std::string_view key) const;
};

struct IndexOption {
  Field* field = nullptr;
  std::string Expression, Sort, Collate;
  int Length = 0;
  int priority = 10;
};

struct Index {
  std::string Name, Class, Type, Where, Comment, Option;
  std::vector<IndexOption> Fields;
};

struct CheckConstraint {
  std::string Name, Constraint;
  Field* field = nullptr;
};

struct UniqueConstraint {
  std::string Name;
  Field* field = nullptr;
};

// A declared foreign key of this model: its columns reference another table.
struct ForeignKey {
  std::string Declared;  // the name given, or empty: named by the naming strategy
  std::string Name;      // the name in use
  std::vector<std::string> Columns;
  std::string RefTable;
  std::vector<std::string> RefColumns;
  std::string OnDelete, OnUpdate;
  Field* field = nullptr;  // the first column's field
};

using EnumInfo = std::map<std::string, std::vector<std::string>>;

class Model {
 public:
  std::string Table;
  std::string TableExpr;  // a table expression naming the table (may be empty)
  std::vector<std::unique_ptr<Field>> Fields;
  std::vector<std::string> DBNames;  // column names in field order
  std::vector<Field*> PrimaryFields;
  std::vector<ForeignKey> ForeignKeys;
  // The two model operations a program may offer.
  std::function<EnumInfo()> EnumInfoFn;
  std::function<std::string()> TableCommentFn;

  std::recursive_mutex mu;

  // By column name first, then by field name.
  Field* LookUpField(std::string_view name) const;
  Field* FieldByDBName(std::string_view dbname) const;

  // Indexes, checks, uniques and foreign-key names under a naming strategy;
  // redone when the identifier limit changes.
  void Resolve(const NamingStrategy& ns);
  const std::vector<Index>& ParseIndexes() const { return indexes_; }
  const Index* LookIndex(std::string_view name) const;
  const std::vector<CheckConstraint>& ParseCheckConstraints() const { return checks_; }
  const std::vector<UniqueConstraint>& ParseUniqueConstraints() const { return uniques_; }

 private:
  int resolved_limit_ = -1;
  std::vector<Index> indexes_;
  std::vector<CheckConstraint> checks_;
  std::vector<UniqueConstraint> uniques_;
};

// Declares a model:
//   ModelBuilder("videos").Field("ID", Kind::kUint, "primaryKey").Field("Name", Kind::kString, "size:64").Build()
// With no field tagged as primary, an integer field whose column is "id" is
// the primary key and auto-increments.
class ModelBuilder {
 public:
  explicit ModelBuilder(std::string table);
  ModelBuilder& Field(std::string name, Kind kind, std::string tag = "", int bits = 64);
  // The last field's default given as a value (not as text).
  ModelBuilder& DefaultValue(sql::Value v);
  // The last field's type as its own type declares it.
  ModelBuilder& DeclaredType(std::string type);
  ModelBuilder& TableExpr(std::string expr);
  ModelBuilder& ForeignKey(std::vector<std::string> columns, std::string ref_table, std::vector<std::string> ref_columns,
                           std::string on_delete = "", std::string on_update = "", std::string name = "");
  ModelBuilder& EnumInfo(orm::EnumInfo info);
  ModelBuilder& TableComment(std::string comment);
  std::shared_ptr<Model> Build();

 private:
  std::shared_ptr<Model> m_;
};

}  // namespace plomb::orm
