#pragma once
// The MQTT topic grammar: "/<application>/<direction>/<id>/<primitive>" and
// the special forms of the "app", "iot", "vantrel" and "protocol"
// applications.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::adapter::topic {

// The application level of a topic (also the presence report's "app_name").
using APPName = std::string;
// "input" or "output" in the "vantrel" and "protocol" forms, otherwise the
// text at that level ("res" marks a response).
using Direction = std::string;

// A parsed topic.
struct Value {
  std::string src;         // the topic exactly as received
  APPName app_name;
  Direction direction;     // empty where the form has none
  std::string id;          // sender of a request, addressee, or sequence id
  std::string primitive;   // empty when the topic carries none
  std::uint32_t timeout = 0;

  const std::string& SrcString() const { return src; }
  // "/app/direction/id/primitive"; gives an ordinary five-part topic back.
  std::string ToString() const;
};

// Parses a topic; the error text is "invalid topic" (details are logged as
// warnings).
Result<Value> GetTopicValue(std::string_view topic);

}  // namespace plomb::adapter::topic
