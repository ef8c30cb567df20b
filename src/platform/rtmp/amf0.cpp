/*
 * Encodes Values into AMF0 bytes and decodes them back, with every multi-byte field big-endian.
 * Encode writes a marker byte, then the payload; objects and ECMA arrays end with an empty key
 * plus the end marker. Decoder walks a byte span with a position, a nesting limit and a memory
 * budget charged per value, property and string byte. DecodeAll reads values until the input runs
 * out, and ToText renders a value for log lines.
 */
#include "platform/rtmp/amf0.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace plomb::rtmp::amf0 {

namespace {

// These markers are recognised only when decoding; Encode never writes them.
constexpr uint8_t kObjectEnd = 0x09;
constexpr uint8_t kTypedObject = 0x10;
constexpr uint8_t kXmlDocument = 0x0F;
constexpr uint8_t kUnsupported = 0x0D;
// Example: 0x1234 is written as 0x12, 0x34.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The IEEE-754 bits go out most significant byte first: 1.0 becomes 3F F0 00 00 00 00 00 00.
void PutDouble(std::vector<uint8_t>& out, double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
}
void PutKey(std::vector<uint8_t>& out, std::string_view k) {
  // Keys are short strings; longer ones are cut (the format has no long key).
  size_t n = std::min<size_t>(k.size(), 0xFFFF);
  PutU16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), k.begin(), k.begin() + static_cast<std::ptrdiff_t>(n));
}
// The terminator is a zero-length key (two zero bytes) followed by the end marker.
void PutProps(std::vector<uint8_t>& out, const std::vector<Property>& props) {
  for (const auto& [k, v] : props) {
    PutKey(out, k);
    Encode(v, out);
  }
  out.push_back(0);
  out.push_back(0);
  out.push_back(kObjectEnd);
}

}  // namespace

// A linear scan; with duplicate keys the first one wins.
const Value* Value::Get(std::string_view key) const {
  for (const auto& [k, v] : props) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Gives an empty string both when the key is missing and when IsString reports false.
std::string Value::GetString(std::string_view key) const {
  const Value* v = Get(key);
  return v && v->IsString() ? v->string : std::string();
}

void EncodeString(std::string_view s, std::vector<uint8_t>& out) {
  // The marker is chosen by length, not by the value's type: a 70000-byte string gets the long
  // marker and a 4-byte length, a 10-byte one the short marker and a 2-byte length.
  if (s.size() > 0xFFFF) {
    out.push_back(static_cast<uint8_t>(Type::kLongString));
    PutU32(out, static_cast<uint32_t>(s.size()));
  } else {
    out.push_back(static_cast<uint8_t>(Type::kString));
    PutU16(out, static_cast<uint16_t>(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
}

void Encode(const Value& v, std::vector<uint8_t>& out) {
  switch (v.type) {
    case Type::kNumber:
      out.push_back(static_cast<uint8_t>(Type::kNumber));
      PutDouble(out, v.number);
      return;
    case Type::kBoolean:
      out.push_back(static_cast<uint8_t>(Type::kBoolean));
      out.push_back(v.boolean ? 1 : 0);
      return;
    // Both string types go through EncodeString, so a kLongString that is short enough is written
    // as a short string.
    case Type::kString:
    case Type::kLongString:
      EncodeString(v.string, out);
      return;
    case Type::kObject:
      out.push_back(static_cast<uint8_t>(Type::kObject));
      PutProps(out, v.props);
      return;
    case Type::kNull:
    case Type::kUndefined:
      out.push_back(static_cast<uint8_t>(v.type));
      return;
    case Type::kEcmaArray:
      out.push_back(static_cast<uint8_t>(Type::kEcmaArray));
      // The count written here is the number of properties; the decoder skips it and relies on the
      // end marker.
      PutU32(out, static_cast<uint32_t>(v.props.size()));
      PutProps(out, v.props);
      return;
    case Type::kStrictArray:
      out.push_back(static_cast<uint8_t>(Type::kStrictArray));
      PutU32(out, static_cast<uint32_t>(v.items.size()));
      for (const auto& i : v.items) Encode(i, out);
      return;
    case Type::kDate:
      out.push_back(static_cast<uint8_t>(Type::kDate));
      PutDouble(out, v.number);
      // A date is the double followed by a 16-bit time-zone field, always written as zero.
      PutU16(out, 0);
      return;
  }
}

Status Decoder::Need(size_t n) const {
  // pos_ never passes the end of data_, so the subtraction cannot wrap.
  if (data_.size() - pos_ < n) return Failf("amf0: truncated value at byte {}", pos_);
  return Ok();
}

// The budget only shrinks; once a charge fails, the rest of the input is refused.
Status Decoder::Charge(size_t bytes) {
  if (bytes > budget_) return Failf("amf0: values at byte {} take more memory than the message may cost", pos_);
  budget_ -= bytes;
  return Ok();
}

// len_bytes is 2 or 4. Example: bytes 00 03 'a' 'b' 'c' give "abc" and advance pos_ by 5. The
// length is checked against the remaining input and charged before the string is allocated.
Result<std::string> Decoder::ReadUtf8(size_t len_bytes) {
  if (auto s = Need(len_bytes); !s) return tl::unexpected(s.error());
  size_t n = 0;
  for (size_t i = 0; i < len_bytes; ++i) n = (n << 8) | data_[pos_ + i];
  pos_ += len_bytes;
  if (auto s = Need(n); !s) return tl::unexpected(s.error());
  if (auto s = Charge(n); !s) return tl::unexpected(s.error());
  std::string out(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return out;
}

Status Decoder::ReadProps(std::vector<Property>& props, int depth) {
  for (;;) {
    if (Done()) return Fail("amf0: object without end marker");
    auto key = ReadUtf8(2);
    if (!key) return tl::unexpected(key.error());
    // An empty key ends the object only when the end marker follows; otherwise it is kept as a
    // property with an empty name.
    if (key->empty()) {
      if (auto s = Need(1); !s) return s;
      if (data_[pos_] == kObjectEnd) {
        ++pos_;
        return Ok();
      }
    }
    // Only the key's share of a Property is charged here, since Read charges the Value itself.
    if (auto s = Charge(sizeof(Property) - sizeof(Value)); !s) return s;
    auto v = Read(depth + 1);
    if (!v) return tl::unexpected(v.error());
    props.emplace_back(std::move(*key), std::move(*v));
  }
}

Result<Value> Decoder::Next() { return Read(0); }

Result<Value> Decoder::Read(int depth) {
  if (depth > kMaxDepth) return Fail("amf0: nesting too deep");
  // Charged before the marker is read, so even a null or undefined uses budget; a long run of
  // one-byte values cannot grow memory without limit.
  if (auto s = Charge(sizeof(Value)); !s) return tl::unexpected(s.error());
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  uint8_t marker = data_[pos_++];
  Value v;
  switch (marker) {
    case static_cast<uint8_t>(Type::kNumber): {
      if (auto s = Need(8); !s) return tl::unexpected(s.error());
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_ + i];
      pos_ += 8;
      return Value::Number(std::bit_cast<double>(bits));
    }
    case static_cast<uint8_t>(Type::kBoolean):
      if (auto s = Need(1); !s) return tl::unexpected(s.error());
      return Value::Bool(data_[pos_++] != 0);
    case static_cast<uint8_t>(Type::kString): {
      auto s = ReadUtf8(2);
      if (!s) return tl::unexpected(s.error());
      return Value::String(std::move(*s));
    }
    // An XML document is read like a long string and comes back with the long-string type.
    case static_cast<uint8_t>(Type::kLongString):
    case kXmlDocument: {
      auto s = ReadUtf8(4);
      if (!s) return tl::unexpected(s.error());
      v.type = Type::kLongString;
      v.string = std::move(*s);
      return v;
    }
    case static_cast<uint8_t>(Type::kObject):
      v.type = Type::kObject;
      if (auto s = ReadProps(v.props, depth); !s) return tl::unexpected(s.error());
      return v;
    // A typed object becomes a plain object.
    case kTypedObject: {
      auto cls = ReadUtf8(2);  // the class name is dropped
      if (!cls) return tl::unexpected(cls.error());
      v.type = Type::kObject;
      if (auto s = ReadProps(v.props, depth); !s) return tl::unexpected(s.error());
      return v;
    }
    case static_cast<uint8_t>(Type::kNull):
      return Value::Null();
    case static_cast<uint8_t>(Type::kUndefined):
    // The unsupported marker decodes to undefined instead of failing.
    case kUnsupported:
      return Value::Undefined();
    case static_cast<uint8_t>(Type::kEcmaArray):
      // The count is a hint only; the end marker ends the array.
      if (auto s = Need(4); !s) return tl::unexpected(s.error());
      pos_ += 4;
      v.type = Type::kEcmaArray;
      if (auto s = ReadProps(v.props, depth); !s) return tl::unexpected(s.error());
      return v;
    case static_cast<uint8_t>(Type::kStrictArray): {
      if (auto s = Need(4); !s) return tl::unexpected(s.error());
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | data_[pos_ + i];
      pos_ += 4;
      v.type = Type::kStrictArray;
      // Every item takes at least one byte, so the count cannot outrun the input.
      if (n > data_.size() - pos_) return Fail("amf0: strict array longer than its message");
      for (uint32_t i = 0; i < n; ++i) {
        auto item = Read(depth + 1);
        if (!item) return tl::unexpected(item.error());
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    case static_cast<uint8_t>(Type::kDate): {
      if (auto s = Need(10); !s) return tl::unexpected(s.error());
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_ + i];
      // Ten bytes are consumed: the 8-byte double plus the 2-byte time zone, which is skipped.
      pos_ += 10;
      v.type = Type::kDate;
      v.number = std::bit_cast<double>(bits);
      return v;
    }
    default:
      return Failf("amf0: unsupported marker 0x{:02x}", marker);
  }
}

// One Decoder reads the whole span, so the budget is shared by every value in it.
Result<std::vector<Value>> DecodeAll(std::span<const uint8_t> data) {
  Decoder d(data);
  std::vector<Value> out;
  while (!d.Done()) {
    auto v = d.Next();
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Strings are quoted without escaping, and dates print as their raw number.
std::string ToText(const Value& v) {
  switch (v.type) {
    case Type::kNumber:
    case Type::kDate:
      return fmt::format("{}", v.number);
    case Type::kBoolean:
      return v.boolean ? "true" : "false";
    case Type::kString:
    case Type::kLongString:
      return fmt::format("\"{}\"", v.string);
    case Type::kNull:
      return "null";
    case Type::kUndefined:
      return "undefined";
    case Type::kObject:
    case Type::kEcmaArray: {
      std::string s = "{";
      for (size_t i = 0; i < v.props.size(); ++i) {
        if (i) s += ", ";
        s += v.props[i].first + ": " + ToText(v.props[i].second);
      }
      return s + "}";
    }
    case Type::kStrictArray: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) s += ", ";
        s += ToText(v.items[i]);
      }
      return s + "]";
    }
  }
  return "?";
}

}  // namespace plomb::rtmp::amf0
