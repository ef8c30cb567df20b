// Arbitrary bytes as an MQTT topic: no crash, and the splitter loses nothing.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter/topic/topic.h"
#include "adapter/utils/utils.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plomb::log::SetLevel(plomb::log::Level::Fatal);  // refused topics log a warning each
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view topic(reinterpret_cast<const char*>(data), size);
  auto v = plomb::adapter::topic::GetTopicValue(topic);
  if (v) {
    if (v->SrcString() != topic) std::abort();
    (void)v->ToString();
  }
  auto parts = plomb::adapter::Split(topic, "/");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '/';
    joined += parts[i];
  }
  if (joined != topic) std::abort();
  (void)plomb::adapter::explode(topic, static_cast<int>(size % 7) - 1);
  (void)plomb::adapter::CheckIPFormat(topic);
  return 0;
}
