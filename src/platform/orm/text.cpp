/*
 * Case mapping, whitespace trimming, splitting, digit-run extraction and a few loose parsers over
 * byte strings. Every function is independent and byte-wise: each character is passed through
 * unsigned char before reaching the <cctype> calls, and results come from the C locale's
 * classification.
 */
#include "platform/orm/text.h"

#include <cctype>

namespace plomb::orm::text {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which the standard leaves undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's storage, so s must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // An empty input or a trailing separator still yields an empty last part: Split(",", ',')
    // gives two empty strings.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Example: "a12b3" gives {"12", "3"}; a string without digits gives an empty vector.
std::vector<std::string> DigitRuns(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool HasNumberBetweenNonDigits(std::string_view s, int n) {
  const std::string num = std::to_string(n);
  // The search starts at index 1 and the loop stops once a match reaches the last byte, so a match
  // at the very start or end of s never counts. Example: "a12b" with n=12 finds p=1, end=3; 'a'
  // and 'b' are non-digits, so true. "12b" gives false.
  for (size_t p = s.find(num, 1); p != std::string_view::npos; p = s.find(num, p + 1)) {
    size_t end = p + num.size();
    if (end >= s.size()) break;
    if (!std::isdigit(static_cast<unsigned char>(s[p - 1])) && !std::isdigit(static_cast<unsigned char>(s[end])))
      return true;
  }
  return false;
}

bool ParseBoolLoose(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A lone "'" is returned unchanged; "''" gives an empty string.
std::string TrimSingleQuotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

}  // namespace plomb::orm::text
