#include "db/mysql/integer_type.h"

#include <string>
#include <utility>

#include "platform/orm/text.h"

namespace plomb::db::mysql {

std::optional<IntegerType> ReadIntegerType(std::string_view text) {
  // "integer" before "int", which it begins with.
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"tinyint", 8}, {"smallint", 16}, {"mediumint", 24}, {"integer", 32}, {"int", 32}, {"bigint", 64},
  };
  const std::string t = orm::text::Lower(text);
  for (const auto& [word, bits] : kWords) {
    if (!t.starts_with(word)) continue;
    size_t i = word.size();
    if (i < t.size() && t[i] == '(') {
      size_t close = t.find(')', i);
      if (close == std::string::npos || close == i + 1) return std::nullopt;
      for (size_t d = i + 1; d < close; ++d)
        if (t[d] < '0' || t[d] > '9') return std::nullopt;
      i = close + 1;
    }
    if (i < t.size() && t[i] != ' ') continue;
    IntegerType type{bits, false, i};
    constexpr std::string_view kUnsigned = " unsigned";
    if (t.compare(i, kUnsigned.size(), kUnsigned) == 0 &&
        (i + kUnsigned.size() == t.size() || t[i + kUnsigned.size()] == ' ')) {
      type.is_unsigned = true;
      type.length = i + kUnsigned.size();
    }
    return type;
  }
  return std::nullopt;
}

bool Holds(const IntegerType& a, const IntegerType& b) {
  if (a.is_unsigned == b.is_unsigned) return a.bits >= b.bits;
  // A signed type holds an unsigned one only with a bit to spare; an
  // unsigned type holds no negative value.
  return !a.is_unsigned && a.bits > b.bits;
}

}  // namespace plomb::db::mysql
