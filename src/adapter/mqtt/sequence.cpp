/*
 * Fills the free-id list and forwards responses under a shared lock, so several dispatch threads
 * can look up waiters at once.
 */
#include "adapter/mqtt/sequence.h"

#include <mutex>

namespace plomb::adapter::mqtt {

Sequence::Sequence(uint16_t length) {
  // The 32-bit counter lets the loop end when length is 65535.
  for (uint32_t i = 1; i <= length; ++i) free_ids_.push_back(std::to_string(i));
}

Status Sequence::SendToMsgChan(std::string_view seq, std::string_view primitive, std::string_view payload) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = waiters_.find(seq);
  if (it == waiters_.end()) return Fail("can not find seq msg chan");
  it->second(ResMsg{std::string(primitive), std::string(payload)});
  return Ok();
}

Sequence& Responses() {
  static Sequence* s = new Sequence(512);
  return *s;
}

}  // namespace plomb::adapter::mqtt
