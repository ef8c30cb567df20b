#pragma once
// Two types with a form of their own, for the JSON reader's tests and fuzz
// targets (included by one file of each binary).

#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/json.h"

namespace plomb::json::samples {

// Written "n:text"; a text without a colon is refused; a null reads as "was null".
struct Tagged {
  std::string text;
};
// Keeps whatever document node it is given, as nlohmann writes it.
struct Blob {
  std::string dumped;
};

}  // namespace plomb::json::samples

template <>
struct plomb::json::Codec<plomb::json::samples::Tagged> {
  static void Write(Writer& w, const samples::Tagged& t) { w.String(std::to_string(t.text.size()) + ":" + t.text); }
  static plomb::Status Read(const nlohmann::json& j, samples::Tagged& t) {
    if (j.is_null()) {
      t.text = "was null";
      return plomb::Ok();
    }
    if (!j.is_string()) return plomb::Fail("tagged text expected");
    const auto& s = j.get_ref<const std::string&>();
    auto colon = s.find(':');
    if (colon == std::string::npos) return plomb::Fail("no colon in tagged text");
    t.text = s.substr(colon + 1);
    return plomb::Ok();
  }
};
template <>
struct plomb::json::Codec<plomb::json::samples::Blob> {
  static void Write(Writer& w, const samples::Blob& b) { w.String(b.dumped); }
  static plomb::Status Read(const nlohmann::json& j, samples::Blob& b) {
    b.dumped = j.dump();
    return plomb::Ok();
  }
};
