#pragma once
// The response correlation table: replies on "<app>/res/<seq>/<primitive>"
// go to the waiter registered under their sequence id. This service sends no
// requests of its own, so no waiter is ever registered and every response
// ends in an error line; the table keeps the receiving half so that a sender
// can be added without touching the dispatch.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::adapter::mqtt {

struct ResMsg {
  std::string primitive;
  std::string msg;
};

class Sequence {
 public:
  using Waiter = std::function<void(ResMsg)>;

  // Sequence ids "1" to `length`, all free.
  explicit Sequence(uint16_t length);

  // Hands a response to the waiter of `seq`; "can not find seq msg chan"
  // when none is registered.
  Status SendToMsgChan(std::string_view seq, std::string_view primitive, std::string_view payload);

 private:
  std::shared_mutex mu_;
  std::deque<std::string> free_ids_;
  std::map<std::string, Waiter, std::less<>> waiters_;
};

// The process-wide table (512 ids).
Sequence& Responses();

}  // namespace plomb::adapter::mqtt
