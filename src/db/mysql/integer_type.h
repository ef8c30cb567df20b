#pragma once
// Integer column types as MySQL writes them ("bigint(20) unsigned"), read for
// what they can hold: a migration widens an integer column, never narrows it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace plomb::db::mysql {

struct IntegerType {
  int bits = 0;
  bool is_unsigned = false;
  size_t length = 0;  // how much of the text the type took
};

// The integer type a column type or definition begins with (any letter
// case): tinyint, smallint, mediumint, int, integer or bigint, an optional
// display width and an optional " unsigned". None for any other type.
std::optional<IntegerType> ReadIntegerType(std::string_view text);

// True when every value of `b` fits in `a`.
bool Holds(const IntegerType& a, const IntegerType& b);

}  // namespace plomb::db::mysql
