#pragma once
// Convenience header: everything in service/tools.

#include "service/tools/ids.h"
#include "service/tools/net.h"
#include "service/tools/pidfile.h"
#include "service/tools/service.h"
#include "service/tools/worker_threads.h"
