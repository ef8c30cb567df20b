#pragma once
// The relay of desktop streams: a registry of published streams by device id,
// each a Pubsub with one publisher (Pub) and its players (Sub). The publisher's
// connection hands every tag to Publish, which fans it out to the players.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtmp/flv.h"

namespace plomb::service::rtmp {

namespace flv = ::plomb::rtmp::flv;

class RelayService;
class Pubsub;
class Pub;
class Sub;

// A player's write function: gets the player's own copy of a tag.
using EventCallback = std::function<Status(const flv::Tag&)>;
// Called once when the publisher of a player's stream goes away.
using UnpublishCallback = std::function<void()>;
// Sends at once what a player's connection holds back for a batch.
using FlushCallback = std::function<void()>;

// Names one holder of a device's publish permission.
using PublishHolder = uint64_t;
// A holder never handed out before (never 0).
PublishHolder NewPublishHolder();

class RelayService : public std::enable_shared_from_this<RelayService> {
 public:
  // "Already published: <name>" when the name is taken.
  Result<std::shared_ptr<Pubsub>> NewPubsub(const std::string& name);
  // "Not published: <name>" when absent.
  Result<std::shared_ptr<Pubsub>> GetPubsub(const std::string& name);
  bool ExistsPubsub(const std::string& name);
  // The number of published streams.
  size_t StreamCount();
  Status RemovePubsub(const std::string& name);

  // Publish permission: a device may publish only while at least one holder
  // keeps its permission: a recording of its relay URL that is open, or a
  // request that is starting one. A holder counts once however often it
  // allows or withdraws, so repeated starts of one recording never leave a
  // permission behind. Holder 0 is a standing permission of its own.
  void AllowPublish(const std::string& device_id, PublishHolder holder = 0);
  // True when the device has no holder left.
  bool WithdrawPublish(const std::string& device_id, PublishHolder holder = 0);
  bool PublishAllowed(const std::string& device_id);

 private:
  friend class Pubsub;
  // Removes the name only while it still maps to pb.
  Status RemovePubsubIf(const std::string& name, const Pubsub* pb);
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Pubsub>> streams_;
  std::map<std::string, std::set<PublishHolder>> allowed_;
};

std::shared_ptr<RelayService> NewRelayService();

class Pubsub : public std::enable_shared_from_this<Pubsub> {
 public:
  Pubsub(std::weak_ptr<RelayService> srv, std::string name) : srv_(std::move(srv)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // The publisher side; replaces an earlier one.
  std::shared_ptr<rtmp::Pub> Pub();
  // Adds a player. Fails once the stream has been de-registered, so a play
  // that races the publisher leaving is refused instead of waiting for ever.
  Result<std::shared_ptr<rtmp::Sub>> Sub(EventCallback cb, UnpublishCallback on_unpublish = {},
                                         FlushCallback flush = {});
  // Closes every player (telling each that the stream is gone) and removes
  // the stream from the registry.
  Status Deregister();

  size_t SubCount();

 private:
  friend class rtmp::Pub;
  std::weak_ptr<RelayService> srv_;
  std::string name_;
  using SubList = std::vector<std::shared_ptr<rtmp::Sub>>;
  // Replaces the list with its players that are still open, plus `add`.
  void PruneLocked(std::shared_ptr<rtmp::Sub> add = nullptr);

  std::mutex m_;
  // Never changed in place: a new list replaces it, so the publisher takes
  // the current one with one reference instead of copying it for every tag.
  // Closed players are dropped whenever the list is replaced.
  std::shared_ptr<const SubList> subs_ = std::make_shared<const SubList>();
  std::weak_ptr<rtmp::Pub> pub_;
  bool deregistered_ = false;
};

class Pub {
 public:
  explicit Pub(std::shared_ptr<Pubsub> pb) : pb_(std::move(pb)) {}
  // Fans one tag out to every player; never fails (a failed player write is logged).
  void Publish(const flv::Tag& tag);
  // The publisher fell quiet: every open player sends what it holds back
  // for a batch. On the publisher's thread, like Publish.
  void Flush();
  Status Close();

 private:
  std::shared_ptr<Pubsub> pb_;
  // What a late player needs to start: the stream's metadata, its audio
  // configuration, the video sequence header and the last key frame.
  std::optional<flv::Tag> metadata_, aac_seq_header_, avc_seq_header_, last_key_frame_;
};

class Sub {
 public:
  Sub(EventCallback cb, UnpublishCallback on_unpublish, FlushCallback flush = {})
      : event_callback_(std::move(cb)), on_unpublish_(std::move(on_unpublish)), flush_(std::move(flush)) {}
  // Rebases the tag's timestamp to this player's start and writes it.
  Status OnEvent(const flv::Tag& tag);
  // The player's own connection ended.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_.load(); }

 private:
  friend class rtmp::Pub;
  friend class Pubsub;
  void Unpublished();

  std::atomic<bool> closed_{false};
  // Publisher thread only.
  bool initialized_ = false;
  bool primed_ = false;
  uint32_t last_timestamp_ = 0;
  EventCallback event_callback_;
  UnpublishCallback on_unpublish_;
  FlushCallback flush_;
};

// A per-player copy: same header fields, shared body bytes, own position.
flv::Tag CloneView(const flv::Tag& tag);

}  // namespace plomb::service::rtmp
