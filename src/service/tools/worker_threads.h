#pragma once
// The cap on the threads of each worker pool: the MQTT command threads, and
// the HTTP handler threads that also read cold files. Read from the setting
// "max_worker_threads" when it is positive.
//
// Beyond the cap tasks wait in order; nothing else is held back (a post
// never blocks). The cap can delay tasks but never deadlock them, because no
// task waits for another task of its own pool: a pull waits for a recorder's
// start, which runs on the recorder's own thread, or for a desktop's publish,
// which arrives on an RTMP connection thread; a health check only touches the
// registry's maps; a cold file read is awaited by its connection's I/O
// thread, never by a handler. Every task also ends on its own (a pull within
// 20 s, database calls within their time limits). The default lies far above
// the commands that wait at once in service, so that health checks are not
// queued behind a burst until their recordings lapse, and far below what the
// system allows a process.

namespace plomb::service::tools {

inline constexpr const char* kMaxWorkerThreadsKey = "max_worker_threads";
inline constexpr int kDefaultMaxWorkerThreads = 1024;

int MaxWorkerThreads();

}  // namespace plomb::service::tools
