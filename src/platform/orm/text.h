#pragma once
// Small text helpers of the model layer and the migrators built on it.

#include <string>
#include <string_view>
#include <vector>

namespace plomb::orm::text {

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
std::string_view Trim(std::string_view s);
// Every part, empty ones included ("a..b" gives three).
std::vector<std::string> Split(std::string_view s, char sep);
bool Contains(std::string_view s, std::string_view part);
// The runs of decimal digits in s, in order.
std::vector<std::string> DigitRuns(std::string_view s);
// True when n in decimal occurs in s with a non-digit right before and after.
bool HasNumberBetweenNonDigits(std::string_view s, int n);
// "1", "t", "T", "TRUE", "true", "True" are true; everything else false.
bool ParseBoolLoose(std::string_view s);
// Removes one pair of single quotes around a text of two or more characters.
std::string TrimSingleQuotes(std::string_view s);

}  // namespace plomb::orm::text
