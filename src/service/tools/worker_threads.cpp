/*
 * Turns the max_worker_threads setting into a thread cap.
 */
#include "service/tools/worker_threads.h"

#include <algorithm>
#include <climits>

#include "platform/settings/settings.h"

namespace plomb::service::tools {

int MaxWorkerThreads() {
  const int64_t v = settings::GetInt(kMaxWorkerThreadsKey);
  // Zero or a negative setting gives 1024; a value past INT_MAX is clamped to it.
  if (v <= 0) return kDefaultMaxWorkerThreads;
  return static_cast<int>(std::min<int64_t>(v, INT_MAX));
}

}  // namespace plomb::service::tools
