/*
 * Parses an MQTT topic into a Value by splitting it at '/' and reading the levels according to the
 * application in level 1, which decides which later levels become direction, id and primitive. A
 * malformed topic logs a warning and yields the "invalid topic" error.
 */
#include "adapter/topic/topic.h"

#include <vector>

#include "adapter/utils/utils.h"
#include "platform/log/log.h"

namespace plomb::adapter::topic {

namespace {

tl::unexpected<Error> TooShort(std::string_view topic) {
  log::Warning("[PROTOCOL V3]topic error, must split by '/', topic:{}", topic);
  return Fail("invalid topic");
}

tl::unexpected<Error> BadWord(std::string_view topic) {
  log::Warning("invalid topic :{}", topic);
  return Fail("invalid topic");
}

}  // namespace

std::string Value::ToString() const {
  std::string out;
  out.reserve(4 + app_name.size() + direction.size() + id.size() + primitive.size());
  // Empty fields still get their slash, so an "app" value gives "/app///prim".
  out.append("/").append(app_name).append("/").append(direction).append("/").append(id).append("/").append(primitive);
  return out;
}

Result<Value> GetTopicValue(std::string_view topic) {
  std::vector<std::string> p;
  // The leading '/' leaves p[0] empty, so the application is p[1]; an empty topic keeps zero parts
  // and fails below.
  if (!topic.empty()) p = Split(topic, "/");
  const std::size_t n = p.size();
  // "/a/b" splits into "", "a", "b": three parts, too short.
  if (n < 4) return TooShort(topic);

  Value v;
  v.src = std::string(topic);
  v.app_name = p[1];
  if (v.app_name == "app") {
    // Only a primitive is read here; direction and id stay empty.
    if (n >= 5) v.primitive = p[4];
  } else if (v.app_name == "iot") {
    v.direction = p[2];
    v.id = p[3];
  } else if (v.app_name == "vantrel") {
    if (n < 5) return TooShort(topic);
    if (p[3] == "config" || p[3] == "control") v.direction = "input";
    else if (p[3] == "report") v.direction = "output";
    else return BadWord(topic);
    v.id = p[4];
    if (n >= 6) v.primitive = p[5];
  } else if (v.app_name == "protocol") {
    if (n < 5) return TooShort(topic);
    // Level 2 is skipped and level 3 must be exactly "state".
    if (p[3] != "state") return BadWord(topic);
    v.direction = "output";
    v.id = p[4];
  } else {
    // "/a/res/7/ping" gives direction "res", id "7", primitive "ping"; with four parts the
    // primitive stays empty.
    v.direction = p[2];
    v.id = p[3];
    if (n >= 5) v.primitive = p[4];
  }
  return v;
}

}  // namespace plomb::adapter::topic
