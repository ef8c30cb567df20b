#pragma once
// Reading a body straight from the parser's events into the records, without
// building the document first (included at the end of json.h).
//
// It takes only plain bodies: no syntax error, no type mismatch, every member
// of a record named by at most one key (exactly or without regard to case)
// and every key naming at most one member. There the document reader's
// choices (which key wins, in which order the members are read) cannot change
// the outcome, so both ways end alike. On anything else it stops and Decode
// reads the body the document way, which stays the one statement of those
// choices and of the error texts.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json/json.h"

namespace plomb::json::detail {

class StreamReader;

// How a value of one type takes the parser's events; each gives false when
// the stream reader must give up.
struct SlotOps {
  bool (*scalar)(void* v, const Scalar& s);
  bool (*object)(void* v, StreamReader& r);  // the value starts with '{'
  bool (*array)(void* v, StreamReader& r);   // the value starts with '['
};

// Where the next value goes; no ops: the value is skipped.
struct Slot {
  const SlotOps* ops = nullptr;
  void* v = nullptr;
};

// A container being filled gives the slot for its next value: an object's
// member named key, an array's next element (key unused). seen is the
// container's own memory (a record's members read so far).
using NextFn = bool (*)(void* v, std::uint64_t& seen, std::string_view key, Slot& slot);
void PushContainer(StreamReader& r, NextFn next, void* v, bool array);

// A Codec's value: built into a document node exactly as the document reader
// builds it, then given to fn.
using TreeFn = bool (*)(void* v, const nlohmann::json& j);
void StartTree(StreamReader& r, bool array, void* v, TreeFn fn);
bool ScalarTree(const Scalar& s, void* v, TreeFn fn);

// Runs the parser over body into the value of root; true when the whole body
// was read.
bool StreamRun(std::string_view body, Slot root);

template <typename T>
struct SlotOf;

// ---------------------------------------------------------------------------
// Records: the members, embedded ones included, counted and matched by key.

template <typename T>
constexpr std::size_t FlatCount();
template <typename C, typename M>
constexpr std::size_t CountOf(const FieldDef<C, M>&) { return 1; }
template <typename C, typename M>
constexpr std::size_t CountOf(const EmbedDef<C, M>&) { return FlatCount<M>(); }
template <typename T>
constexpr std::size_t FlatCount() {
  return std::apply([](const auto&... f) { return (CountOf(f) + ... + std::size_t{0}); }, Fields<T>::list);
}

struct KeyMatch {
  std::string_view key;
  std::size_t index = 0;  // of the member looked at next
  std::size_t hits = 0;
  std::size_t hit = 0;
  Slot slot;
};

template <typename T>
void MatchFields(T& v, KeyMatch& m);
template <typename T, typename C, typename M>
void MatchOne(T& v, const FieldDef<C, M>& f, KeyMatch& m) {
  if (EqualFoldAscii(f.key, m.key)) {
    ++m.hits;
    m.hit = m.index;
    m.slot = {&SlotOf<M>::ops, &(v.*(f.member))};
  }
  ++m.index;
}
template <typename T, typename C, typename M>
void MatchOne(T& v, const EmbedDef<C, M>& f, KeyMatch& m) {
  MatchFields(v.*(f.member), m);
}
template <typename T>
void MatchFields(T& v, KeyMatch& m) {
  std::apply([&](const auto&... f) { (MatchOne(v, f, m), ...); }, Fields<T>::list);
}

template <typename T>
bool RecordNext(void* p, std::uint64_t& seen, std::string_view key, Slot& slot) {
  KeyMatch m;
  m.key = key;
  MatchFields(*static_cast<T*>(p), m);
  if (m.hits == 0) {
    slot = {};  // unknown keys are skipped
    return true;
  }
  if (m.hits > 1) return false;  // one key for two members
  std::uint64_t bit = std::uint64_t{1} << m.hit;
  if ((seen & bit) != 0) return false;  // a member named twice
  seen |= bit;
  slot = m.slot;
  return true;
}

// ---------------------------------------------------------------------------
// Lists and maps.

template <typename T>
bool BoolElement(void* p, const Scalar& s) {
  bool e{};
  if (!SetBool(s, e)) return false;
  static_cast<T*>(p)->push_back(e);
  return true;
}
inline bool NoContainer(void*, StreamReader&) { return false; }
template <typename T>
inline constexpr SlotOps kBoolElement{&BoolElement<T>, &NoContainer, &NoContainer};

template <typename T>
bool VectorNext(void* p, std::uint64_t&, std::string_view, Slot& slot) {
  using E = typename T::value_type;
  auto& v = *static_cast<T*>(p);
  if constexpr (std::is_same_v<E, bool>) {
    slot = {&kBoolElement<T>, p};  // a vector<bool> element has no address
  } else {
    v.emplace_back();
    slot = {&SlotOf<E>::ops, &v.back()};
  }
  return true;
}

template <typename T>
bool MapNext(void* p, std::uint64_t&, std::string_view key, Slot& slot) {
  using E = typename T::mapped_type;
  auto& e = (*static_cast<T*>(p))[std::string(key)];
  e = E{};
  slot = {&SlotOf<E>::ops, &e};
  return true;
}

// ---------------------------------------------------------------------------
// One value of type T; the same cases, in the same order, as ReadValue.

template <typename T>
concept HasReadString = requires(std::string_view s, T& v) { Codec<T>::ReadString(s, v); };

template <typename T>
bool ReadTree(void* p, const nlohmann::json& j) {
  return static_cast<bool>(Codec<T>::Read(j, *static_cast<T*>(p)));
}

template <typename T>
bool ScalarIn(void* p, const Scalar& s) {
  [[maybe_unused]] T& v = *static_cast<T*>(p);
  if constexpr (HasCodec<T>) {
    if constexpr (HasReadString<T>) {
      if (s.kind == Scalar::Kind::kString) return static_cast<bool>(Codec<T>::ReadString(s.s, v));
    }
    return ScalarTree(s, p, &ReadTree<T>);
  } else if constexpr (std::is_same_v<T, bool>) {
    return SetBool(s, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = v;
    if (!SetSigned(s, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = v;
    if (!SetUnsigned(s, x, std::numeric_limits<T>::max())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = v;
    if (!SetDouble(s, x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return SetString(s, v);
  } else if constexpr (IsOptional<T>::value) {
    if (s.kind == Scalar::Kind::kNull) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return ScalarIn<typename T::value_type>(&*v, s);
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    if (s.kind != Scalar::Kind::kNull) return false;
    v.clear();
    return true;
  } else {
    return s.kind == Scalar::Kind::kNull;  // a record: null leaves it alone
  }
}

template <typename T>
bool ObjectIn(void* p, StreamReader& r) {
  [[maybe_unused]] T& v = *static_cast<T*>(p);
  if constexpr (HasCodec<T>) {
    StartTree(r, false, p, &ReadTree<T>);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return ObjectIn<typename T::value_type>(&*v, r);
  } else if constexpr (IsStringMap<T>::value) {
    PushContainer(r, &MapNext<T>, p, false);
    return true;
  } else if constexpr (IsRecord<T>) {
    if constexpr (FlatCount<T>() > 64) {
      return false;  // more members than the seen mask holds
    } else {
      PushContainer(r, &RecordNext<T>, p, false);
      return true;
    }
  } else {
    return false;
  }
}

template <typename T>
bool ArrayIn(void* p, StreamReader& r) {
  [[maybe_unused]] T& v = *static_cast<T*>(p);
  if constexpr (HasCodec<T>) {
    StartTree(r, true, p, &ReadTree<T>);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return ArrayIn<typename T::value_type>(&*v, r);
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    PushContainer(r, &VectorNext<T>, p, true);
    return true;
  } else {
    return false;
  }
}

template <typename T>
struct SlotOf {
  static constexpr SlotOps ops{&ScalarIn<T>, &ObjectIn<T>, &ArrayIn<T>};
};

template <typename T>
bool StreamDecode(std::string_view body, T& v) {
  return StreamRun(body, Slot{&SlotOf<T>::ops, &v});
}

}  // namespace plomb::json::detail
