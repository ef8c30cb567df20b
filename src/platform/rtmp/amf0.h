#pragma once
// AMF0, the value encoding of RTMP commands and FLV script data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace plomb::rtmp::amf0 {

enum class Type : uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kString = 0x02,
  kObject = 0x03,
  kNull = 0x05,
  kUndefined = 0x06,
  kEcmaArray = 0x08,
  kStrictArray = 0x0A,
  kDate = 0x0B,
  kLongString = 0x0C,
};

struct Value;
using Property = std::pair<std::string, Value>;

// One AMF0 value. Objects and ECMA arrays keep their properties in wire order.
struct Value {
  Type type = Type::kNull;
  double number = 0;        // kNumber, kDate (milliseconds)
  bool boolean = false;     // kBoolean
  std::string string;       // kString, kLongString
  std::vector<Property> props;  // kObject, kEcmaArray
  std::vector<Value> items;     // kStrictArray

  static Value Number(double n) { Value v; v.type = Type::kNumber; v.number = n; return v; }
  static Value Bool(bool b) { Value v; v.type = Type::kBoolean; v.boolean = b; return v; }
  static Value String(std::string s) { Value v; v.type = Type::kString; v.string = std::move(s); return v; }
  static Value Null() { return Value{}; }
  static Value Undefined() { Value v; v.type = Type::kUndefined; return v; }
  static Value Object(std::vector<Property> p = {}) { Value v; v.type = Type::kObject; v.props = std::move(p); return v; }
  static Value EcmaArray(std::vector<Property> p = {}) { Value v; v.type = Type::kEcmaArray; v.props = std::move(p); return v; }
  static Value StrictArray(std::vector<Value> i = {}) { Value v; v.type = Type::kStrictArray; v.items = std::move(i); return v; }

  bool IsString() const { return type == Type::kString || type == Type::kLongString; }
  bool IsObjectLike() const { return type == Type::kObject || type == Type::kEcmaArray; }
  // The property of an object or ECMA array, or nullptr.
  const Value* Get(std::string_view key) const;
  // The text of a string property, or "" when absent or not a string.
  std::string GetString(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

// Appends the encoding of v. Strings longer than 65535 bytes become long strings.
void Encode(const Value& v, std::vector<uint8_t>& out);
void EncodeString(std::string_view s, std::vector<uint8_t>& out);

// Reads values from a byte range. Nesting deeper than kMaxDepth, references,
// AMF3 switches and unknown markers are errors. A decoded value takes far
// more memory than its smallest encoding (a null is one byte), so one budget
// covers everything a decoder makes, over all its values: what the values
// would take in memory may not pass kBudgetFloor plus kBudgetPerByte times
// the input's size. Memory thus grows at most linearly with the input.
class Decoder {
 public:
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kBudgetFloor = 64 * 1024;
  static constexpr size_t kBudgetPerByte = 16;
  explicit Decoder(std::span<const uint8_t> data)
      : data_(data), budget_(kBudgetFloor + kBudgetPerByte * data.size()) {}
  Result<Value> Next();
  bool Done() const { return pos_ >= data_.size(); }
  size_t Position() const { return pos_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  Result<Value> Read(int depth);
  Result<std::string> ReadUtf8(size_t len_bytes);
  Status ReadProps(std::vector<Property>& props, int depth);
  Status Need(size_t n) const;
  Status Charge(size_t bytes);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t budget_;
};

// Decodes every value up to the end, under one budget.
Result<std::vector<Value>> DecodeAll(std::span<const uint8_t> data);

// A readable one-line text of a value, for log lines.
std::string ToText(const Value& v);

}  // namespace plomb::rtmp::amf0
