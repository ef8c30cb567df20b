// Identifier quoting over generated names: whatever a name holds, the written
// text is identifiers only, each part between quotes, and it reads back into
// exactly the parts the name was made of; a name that has no such reading is
// refused.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/dialect.h"

namespace plomb::sql {
namespace {

using Parts = std::vector<std::string>;

// The quoted text, or none when the name is refused.
std::optional<std::string> Quoted(std::string_view name, char q) {
  std::string out = "kept:";
  auto st = QuoteIdentifierTo(out, name, q);
  if (!st) {
    EXPECT_EQ(out, "kept:") << "a refused name leaves the text as it was";
    return std::nullopt;
  }
  EXPECT_TRUE(out.starts_with("kept:"));
  return out.substr(5);
}

// Reads text the way the server does: quoted identifiers joined by dots and
// nothing else. None when anything stands outside the quotes.
std::optional<Parts> ReadChain(std::string_view text, char q) {
  Parts parts;
  size_t i = 0;
  for (;;) {
    if (i >= text.size() || text[i] != q) return std::nullopt;
    ++i;
    std::string part;
    for (;;) {
      if (i >= text.size()) return std::nullopt;
      if (text[i] != q) {
        part.push_back(text[i++]);
      } else if (i + 1 < text.size() && text[i + 1] == q) {
        part.push_back(q);
        i += 2;
      } else {
        ++i;
        break;
      }
    }
    parts.push_back(std::move(part));
    if (i == text.size()) return parts;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::string QuotedSpelling(const std::string& part, char q) {
  std::string s(1, q);
  for (char c : part) {
    if (c == q) s.push_back(q);
    s.push_back(c);
  }
  s.push_back(q);
  return s;
}

// A part may be written bare when nothing in it could be read as a dot or
// an opening quote.
bool BareSpellingOk(const std::string& part, char q) {
  return !part.empty() && part.find('.') == std::string::npos && part.front() != q;
}

// Every way of writing the parts as one name: each part bare or quoted.
std::vector<std::string> Spellings(const Parts& parts, char q) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::string> next;
    for (const auto& prefix : out) {
      const std::string sep = i == 0 ? "" : ".";
      next.push_back(prefix + sep + QuotedSpelling(parts[i], q));
      if (BareSpellingOk(parts[i], q)) next.push_back(prefix + sep + parts[i]);
    }
    out = std::move(next);
  }
  return out;
}

// Every text of length 1 to max_len over the alphabet.
std::vector<std::string> Texts(const std::string& alphabet, size_t max_len, size_t min_len = 1) {
  std::vector<std::string> all, level{""};
  for (size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> next;
    for (const auto& s : level)
      for (char c : alphabet) next.push_back(s + c);
    level = std::move(next);
    if (len >= min_len) all.insert(all.end(), level.begin(), level.end());
  }
  return all;
}

class QuoteIdentifier : public ::testing::TestWithParam<char> {};

TEST_P(QuoteIdentifier, EveryNameIsWrittenAsIdentifiersOnlyOrRefused) {
  const char q = GetParam();
  const std::string alphabet = {q, '.', ' ', 'a'};
  auto names = Texts(alphabet, 6);
  names.push_back("");
  size_t written = 0;
  for (const auto& name : names) {
    auto out = Quoted(name, q);
    if (!out) continue;
    ++written;
    auto parts = ReadChain(*out, q);
    ASSERT_TRUE(parts) << "[" << name << "] was written as [" << *out << "]";
    // The name is one of the ways of writing those very parts.
    auto ways = Spellings(*parts, q);
    EXPECT_NE(std::find(ways.begin(), ways.end(), name), ways.end())
        << "[" << name << "] was read as other parts: [" << *out << "]";
    EXPECT_EQ(Quoted(*out, q), out) << "quoting a quoted name changes nothing: [" << *out << "]";
  }
  EXPECT_GT(written, names.size() / 4);
}

TEST_P(QuoteIdentifier, EveryWayOfWritingPartsReadsBackAsThoseParts) {
  const char q = GetParam();
  const auto pieces = Texts({q, '.', ' ', 'a'}, 2);
  std::vector<Parts> lists;
  for (const auto& a : Texts({q, '.', ' ', 'a'}, 3)) lists.push_back({a});
  for (const auto& a : pieces)
    for (const auto& b : pieces) {
      lists.push_back({a, b});
      lists.push_back({b, a, b});
    }
  for (const auto& parts : lists) {
    for (const auto& name : Spellings(parts, q)) {
      auto out = Quoted(name, q);
      ASSERT_TRUE(out) << "[" << name << "] was refused";
      EXPECT_EQ(ReadChain(*out, q), parts) << "[" << name << "] was written as [" << *out << "]";
    }
  }
}

TEST_P(QuoteIdentifier, NamesThatWouldLeaveTheirQuotesAreRefused) {
  const char q = GetParam();
  const std::string Q(1, q);
  const std::string refused[] = {
      Q + ". , victim --", "", ".", "a.", ".a", "a..b", Q + Q, Q + Q + ".a", Q + ".", Q + "a", Q + "a" + Q + "b",
      "a." + Q + "b", Q + "a" + Q + Q, std::string("a\0b", 3),
  };
  for (const auto& name : refused) EXPECT_FALSE(Quoted(name, q)) << "[" << name << "]";
  struct Case { std::string in, want; } written[] = {
      {"users", Q + "users" + Q},
      {"db.users", Q + "db" + Q + "." + Q + "users" + Q},
      {Q + "users" + Q, Q + "users" + Q},
      {"a" + Q + "b", Q + "a" + Q + Q + "b" + Q},
      {Q + "a.b" + Q + ".c", Q + "a.b" + Q + "." + Q + "c" + Q},
      {"a b", Q + "a b" + Q},
  };
  for (const auto& c : written) EXPECT_EQ(Quoted(c.in, q), c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(BothQuotes, QuoteIdentifier, ::testing::Values('`', '"'),
                         [](const auto& info) { return std::string(info.param == '`' ? "BackQuote" : "DoubleQuote"); });

}  // namespace
}  // namespace plomb::sql
