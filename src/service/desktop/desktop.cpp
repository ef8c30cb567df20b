/*
 * Implements the desktop-source steps: turning a relay URL back into a device id, checking ids,
 * building and recognising relay URLs, and starting or stopping a device's push. GetDesktopStream
 * grants the relay permission for a holder before it sends "start", then polls CheckRtmpStream;
 * either failure withdraws that permission again. ReleaseDesktopStream sends "stop" only when
 * WithdrawPublish returns true or there is no relay. Every device command goes out through
 * SendControl as a remote-control request carrying the action and the relay URL.
 */
#include "service/desktop/desktop.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/protocol/protocol.h"
#include "adapter/protocol/send.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "platform/url/url.h"
#include "service/tools/net.h"

namespace plomb::service::desktop {
namespace {

// The last element of the path, trailing slashes dropped ("." for an empty
// path, "/" for the root).
std::string PathBase(std::string_view p) {
  // Examples: "/a/b//" loses its trailing slashes to "/a/b" and gives "b"; "///" shrinks to "/"
  // and gives "/"; "abc" has no slash and comes back whole.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

bool IsOwnAddress(const std::string& host) {
  // Loopback names and any "127." address match without reading the host's addresses. Other hosts
  // must equal one listed address exactly, and a failed lookup counts as not ours.
  if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1") return true;
  auto ips = tools::GetCurrentIP();
  if (!ips) return false;
  for (const auto& ip : *ips) {
    if (ip == host) return true;
  }
  return false;
}

adapter::RetCode SendControl(std::string_view device_id, std::string_view action, std::string_view relay_url) {
  auto req = adapter::protocol::NewSendControlRemoteReq();
  req.action = std::string(action);
  req.rtmp_url = std::string(relay_url);
  return adapter::protocol::SendDeviceMessage(device_id, &req);
}

}  // namespace

Result<std::string> ExtractDeviceIDWithURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Fail(u.error());
  std::string_view path = u->path;
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  size_t slash = trimmed.find('/');
  // Example: path "/desktop/dev1/x" trims to "desktop/dev1/x" and gives "dev1"; "/desktop/" gives
  // "", which ValidDeviceID then refuses; "/desktop" alone has no second slash and falls through
  // to PathBase, giving "desktop".
  if (slash != std::string_view::npos && trimmed.substr(0, slash) == "desktop") {
    std::string_view second = trimmed.substr(slash + 1);
    return std::string(second.substr(0, second.find('/')));
  }
  return PathBase(path);
}

bool ValidDeviceID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    // Bytes are read unsigned, so bytes from 0x80 up (UTF-8 text) pass; c < 0x20 covers NUL and
    // every other control character.
    if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string RelayURL(std::string_view host, int64_t port, std::string_view device_id) {
  return fmt::format("rtmp://{}:{}/desktop/{}", host, port, device_id);
}

bool IsDesktopRelayURL(std::string_view raw) {
  // The cheap text checks run before parsing. The port must be written out: a URL without one
  // fails even if the relay listens on the default.
  if (raw.rfind("rtmp://", 0) != 0 || raw.find("/desktop/") == std::string_view::npos) return false;
  auto u = url::Parse(raw);
  if (!u) return false;
  std::string port = u->Port();
  if (port.empty() || port != std::to_string(settings::GetInt("rtmp.port"))) return false;
  return IsOwnAddress(u->Hostname());
}

Status CheckRtmpStream(const sql::Context& ctx, rtmp::RelayService& rs, std::string_view device_id,
                       const WaitOptions& opt) {
  const auto deadline = std::chrono::steady_clock::now() + opt.limit;
  const std::string id(device_id);
  for (;;) {
    // The end is checked before each look, so a zero limit fails without looking at all.
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      return Failf("check rtmp desktop stream: {} timeout", device_id);
    }
    if (rs.ExistsPubsub(id)) return Ok();
    std::this_thread::sleep_for(opt.poll);
  }
}

Result<std::string> GetDesktopStream(const sql::Context& ctx, rtmp::RelayService& rs, std::string_view device_id,
                                     rtmp::PublishHolder holder, const WaitOptions& opt) {
  if (!ValidDeviceID(device_id)) return Failf("invalid device id: \"{}\"", device_id);
  auto ip = tools::GetDefaultRouteIP();
  if (!ip) return Fail(ip.error());
  // The URL uses the default-route address, which is one of the addresses IsDesktopRelayURL later
  // accepts as our own.
  std::string relay = RelayURL(*ip, settings::GetInt("rtmp.port"), device_id);
  const std::string id(device_id);
  // Permission comes before the "start" command, so the device's publish is accepted as soon as it
  // arrives.
  rs.AllowPublish(id, holder);
  adapter::RetCode ret = SendControl(device_id, "start", relay);
  if (ret != 0) {
    rs.WithdrawPublish(id, holder);
    log::Error("send remote control start message failed: {}", static_cast<int>(ret));
    return Failf("send remote control start message failed: {}", static_cast<int>(ret));
  }
  if (auto st = CheckRtmpStream(ctx, rs, device_id, opt); !st) {
    rs.WithdrawPublish(id, holder);
    log::Error("check rtmp stream failed: {}", st.error().What());
    return Fail(st.error());
  }
  return relay;
}

Result<std::string> RequestHold::GetDesktopStream(const sql::Context& ctx, std::string_view device_id,
                                                  const WaitOptions& opt) {
  if (rs_ == nullptr) return Fail("no relay service");
  auto relay = desktop::GetDesktopStream(ctx, *rs_, device_id, holder_, opt);
  // The device is remembered only on success, so the destructor withdraws only a permission still
  // held; on failure the free function has already withdrawn it.
  if (relay) device_ = std::string(device_id);
  return relay;
}

Status ReleaseDesktopStream(rtmp::RelayService* rs, std::string_view relay_url, rtmp::PublishHolder holder) {
  auto id = ExtractDeviceIDWithURL(relay_url);
  if (!id) {
    log::Error("提取设备 ID 失败: {}", url::Redact(id.error().What()));
    return FailWrap("提取设备 ID 失败：", id.error());
  }
  if (!ValidDeviceID(*id)) {
    log::Error("提取设备 ID 失败: invalid device id \"{}\"", *id);
    return FailWrap("提取设备 ID 失败：", Error(fmt::format("invalid device id \"{}\"", *id)));
  }
  // With no relay, nothing can be withdrawn and "stop" is always sent.
  if (rs != nullptr && !rs->WithdrawPublish(*id, holder)) {
    log::Info("设备仍被其他录制使用，不发送停止: {}", *id);
    return Ok();
  }
  // The stop command carries the URL it was given, not one rebuilt from the id.
  adapter::RetCode ret = SendControl(*id, "stop", relay_url);
  if (ret != 0) {
    log::Error("send remote control close message failed: {}", static_cast<int>(ret));
    return Failf("send remote control close message failed: {}", static_cast<int>(ret));
  }
  return Ok();
}

}  // namespace plomb::service::desktop
