#pragma once
// The RTMP service: listens on `rtmp.port` and runs every connection through
// a Handler that publishes into and plays from the relay.

#include <utility>  // before Asio on g++ 12

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "platform/base/error.h"
#include "platform/rtmp/handler.h"
#include "platform/rtmp/server.h"
#include "service/rtmp/relay.h"
#include "service/tools/service.h"

namespace plomb::service::rtmp {

namespace prtmp = ::plomb::rtmp;

// Whether a peer address belongs to this host (players must connect from it).
using OwnAddressCheck = std::function<bool(const boost::asio::ip::address&)>;

// Loopback, or one of the host's own IPv4 addresses.
bool IsOwnAddress(const boost::asio::ip::address& addr);

// The application desktops publish to and recorders play from.
inline constexpr const char* kApp = "desktop";

// One per connection; its fields are touched only by its connection's strand.
class Handler : public prtmp::Handler {
 public:
  Handler(std::shared_ptr<RelayService> rs, OwnAddressCheck is_own);

  void OnServe(const std::shared_ptr<prtmp::Conn>& conn) override;
  Status OnConnect(uint32_t timestamp, const prtmp::ConnectCommand& cmd) override;
  Status OnCreateStream(uint32_t timestamp, const prtmp::CreateStreamCommand& cmd) override;
  Status OnPublish(uint32_t stream_id, uint32_t timestamp, const prtmp::PublishCommand& cmd) override;
  Status OnPlay(uint32_t stream_id, uint32_t timestamp, const prtmp::PlayCommand& cmd) override;
  Status OnSetDataFrame(uint32_t timestamp, std::span<const uint8_t> payload) override;
  Status OnAudio(uint32_t timestamp, std::span<const uint8_t> payload) override;
  Status OnVideo(uint32_t timestamp, std::span<const uint8_t> payload) override;
  void OnQuiet() override;
  void OnClose() override;

 private:
  std::shared_ptr<RelayService> relay_service_;
  OwnAddressCheck is_own_;
  std::weak_ptr<prtmp::Conn> conn_;
  boost::asio::ip::address remote_;
  std::shared_ptr<Pub> pub_;
  std::shared_ptr<Sub> sub_;
};

// The player's write function: audio on chunk stream 5, video on 6 (both
// dropped while the player lags, video then resuming at a key frame, and both
// held for a batch of at most the connection's batch delay, or until the
// publisher falls quiet), and "@setDataFrame" on 8.
EventCallback OnEventCallback(std::weak_ptr<prtmp::Conn> conn, uint32_t stream_id);

struct RTMPServerOptions {
  OwnAddressCheck is_own_address;  // default IsOwnAddress
  int threads = 0;                 // 0: a small pool by the number of cores
  // A player whose oldest unsent data waits longer than this loses tags; one
  // that accepts nothing for stall_limit is disconnected.
  std::chrono::milliseconds write_lag_limit{2000};
  std::chrono::milliseconds stall_limit{10000};
  // A player's media waits until its oldest tag is this old (and the next
  // tag comes) or the publisher has been quiet for quiet_after, so that one
  // send carries about two video frames and the audio between them.
  std::chrono::milliseconds batch_delay{80};
  std::chrono::milliseconds quiet_after{100};
  // A connection must publish or play within start_timeout of its accept; a
  // publisher that sends nothing for idle_timeout is closed.
  std::chrono::milliseconds start_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  // The largest message (and the most unfinished message bytes) a peer may send.
  size_t max_message_bytes = 4u << 20;
  // Connections in all and from one address (this host's own addresses,
  // where the recorders play from, are not capped per address).
  size_t max_connections = 1024;
  size_t max_connections_per_ip = 32;
};

class RTMPServer : public Service {
 public:
  RTMPServer(std::shared_ptr<RelayService> rs, int port, RTMPServerOptions options = {});
  ~RTMPServer() override;

  Status Init() override;   // binds the port; a failure ends the process
  Status Start() override;  // serves until Stop
  Status Stop() override;   // stops accepting; open connections run on

  int Port() const { return port_; }            // as configured
  int BoundPort() const { return server_.Port(); }  // after Init
  size_t ConnectionCount() { return server_.ConnectionCount(); }

 private:
  prtmp::ConnConfig NewConnConfig();

  std::shared_ptr<RelayService> rs_;
  int port_;
  RTMPServerOptions options_;
  prtmp::Server server_;
};

// Reads `rtmp.port` and the relay's limits now: `rtmp.start_timeout` and
// `rtmp.idle_timeout` (seconds), `rtmp.max_message_bytes`,
// `rtmp.max_connections` and `rtmp.max_connections_per_ip`; an absent or
// non-positive value keeps the default.
std::unique_ptr<RTMPServer> NewRTMPServer(std::shared_ptr<RelayService> rs);

}  // namespace plomb::service::rtmp
