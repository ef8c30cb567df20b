#pragma once
// Paho C opens its broker sockets with Nagle's algorithm on and has no hook
// to change that. A request/reply exchange of small QoS 1 packets then stalls
// on delayed acknowledgements (about 40 ms per hop on Linux). After a
// connection is made, the manager finds the process's TCP sockets whose peer
// is the broker and turns Nagle off on them.

#include <string>

namespace plomb::adapter::mqtt {

// Sets TCP_NODELAY on every TCP socket of this process connected to
// host:port. Returns how many sockets it set. Harmless for sockets that
// already have it.
int DisableNagleTowards(const std::string& host, int port);

}  // namespace plomb::adapter::mqtt
