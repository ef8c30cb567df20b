/*
 * A process-wide flag that BeginStop sets and StopBegun reads; nothing clears it.
 */
#include "service/tools/stop_begun.h"

#include <atomic>

namespace plomb::service::tools {
namespace {

std::atomic<bool> g_stop_begun{false};

}  // namespace

void BeginStop() { g_stop_begun.store(true); }

bool StopBegun() { return g_stop_begun.load(); }

}  // namespace plomb::service::tools
