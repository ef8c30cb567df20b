#pragma once
// The cap on the threads of each worker lane. Each front has two: the MQTT
// commands and the HTTP handlers that may wait on a source or a device (a
// pull, a clip, an archive request), and those that wait on nothing of the
// kind (health checks, gets, deletes and updates of rows, and on the HTTP
// side the cold file reads). Read from the setting "max_worker_threads" when
// it is positive.
//
// Beyond the cap a lane's tasks wait in order; nothing else is held back (a
// post never blocks, and one lane never waits for the other), so a burst of
// pulls can delay pulls but never a health check: the recordings being
// watched live on. The cap can delay tasks but never deadlock them, because
// no task waits for another task of its own lane: a pull waits for a
// recorder's start, which runs on the recorder's own thread, or for a
// desktop's publish, which arrives on an RTMP connection thread; a health
// check only touches the registry's maps; a cold file read is awaited by its
// connection's I/O thread, never by a handler. Every task also ends on its
// own (a pull within 20 s, database calls within their time limits). Once
// the stop has begun, what still waits for a thread is dropped, so the stop
// waits only for what runs. The default lies far above the commands that
// wait at once in service and far below what the system allows a process.

namespace plomb::service::tools {

inline constexpr const char* kMaxWorkerThreadsKey = "max_worker_threads";
inline constexpr int kDefaultMaxWorkerThreads = 1024;

int MaxWorkerThreads();

}  // namespace plomb::service::tools
