#pragma once
// Desktop sources: a remote computer named by its device id pushes its screen
// to our RTMP relay at "rtmp://<default-route address>:<rtmp.port>/desktop/<id>"
// once it is sent a signed "start" command, and stops on "stop". The live
// service, the archive recorder and the registry's close hook share these
// steps.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sql.h"
#include "service/rtmp/relay.h"

namespace plomb::service::desktop {

// How long a requested stream may take to appear, and how often we look.
struct WaitOptions {
  std::chrono::milliseconds limit{10000};
  std::chrono::milliseconds poll{10};
};

// The device id inside a URL: the second path element when the path is
// /desktop/<id>[/...], otherwise the last element of the path ("." for an
// empty path, "/" for slashes only). Parse errors come back unchanged.
Result<std::string> ExtractDeviceIDWithURL(std::string_view url);

// A device id may name an MQTT topic level: not empty, and no "+", "#", "/",
// NUL or other control character.
bool ValidDeviceID(std::string_view id);

// "rtmp://%s:%d/desktop/%s".
std::string RelayURL(std::string_view host, int64_t port, std::string_view device_id);

// True only for a URL of our own relay: scheme rtmp, a path holding
// "/desktop/", the host one of this host's addresses (or loopback) and the
// port the relay listens on (`rtmp.port`). A typed URL naming another host is
// an ordinary source and never triggers device commands.
bool IsDesktopRelayURL(std::string_view url);

// Waits until the device's stream is published on the relay, looking at once
// and then every poll interval. Fails with "check rtmp desktop stream: <id>
// timeout" when the limit passes or the context ends first.
Status CheckRtmpStream(const sql::Context& ctx, rtmp::RelayService& rs, std::string_view device_id,
                       const WaitOptions& opt = {});

// Asks the device to push and waits for its stream: the relay URL, or the
// failure (logged as the callers' texts require). The relay accepts the
// device's publish for `holder` from here until the holder withdraws (at
// once when this fails).
Result<std::string> GetDesktopStream(const sql::Context& ctx, rtmp::RelayService& rs, std::string_view device_id,
                                     rtmp::PublishHolder holder, const WaitOptions& opt = {});

// A request's own hold on a device's publish permission while it starts a
// recording (or cuts a clip): the recording it starts holds a permission of
// its own, so this one ends with the request.
class RequestHold {
 public:
  explicit RequestHold(rtmp::RelayService* rs) : rs_(rs) {}
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;
  ~RequestHold() {
    if (rs_ != nullptr && !device_.empty()) rs_->WithdrawPublish(device_, holder_);
  }
  // Asks the device for its stream, holding its permission until the end.
  Result<std::string> GetDesktopStream(const sql::Context& ctx, std::string_view device_id, const WaitOptions& opt);

 private:
  rtmp::RelayService* rs_;
  const rtmp::PublishHolder holder_ = rtmp::NewPublishHolder();
  std::string device_;
};

// The end of one recording of a relay URL: withdraws the recording's publish
// permission and, when no other recording or starting request of the
// device holds one (or there is no relay), tells the device to stop.
// Errors: "提取设备 ID 失败：%w" and "send remote control close message
// failed: %d".
Status ReleaseDesktopStream(rtmp::RelayService* rs, std::string_view relay_url, rtmp::PublishHolder holder);

}  // namespace plomb::service::desktop
