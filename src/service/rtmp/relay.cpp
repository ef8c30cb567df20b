/*
 * Keeps streams by name and device publish permissions under one registry mutex, each stream
 * guarding its player list with its own mutex. Publish takes the current list pointer under the
 * stream mutex and fans out without it; the list is replaced, never edited. Deregister holds the
 * stream mutex while closing players and leaving the registry, fixing stream-then-registry as the
 * lock order.
 */
#include "service/rtmp/relay.h"

#include "platform/log/log.h"

namespace plomb::service::rtmp {

std::shared_ptr<RelayService> NewRelayService() { return std::make_shared<RelayService>(); }

Result<std::shared_ptr<Pubsub>> RelayService::NewPubsub(const std::string& name) {
  std::lock_guard lock(m_);
  // The name stays taken until RemovePubsub or a Deregister of that stream erases it.
  if (streams_.contains(name)) return Failf("Already published: {}", name);
  auto pb = std::make_shared<Pubsub>(weak_from_this(), name);
  streams_.emplace(name, pb);
  return pb;
}

Result<std::shared_ptr<Pubsub>> RelayService::GetPubsub(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return Failf("Not published: {}", name);
  return it->second;
}

bool RelayService::ExistsPubsub(const std::string& name) {
  std::lock_guard lock(m_);
  return streams_.contains(name);
}

size_t RelayService::StreamCount() {
  std::lock_guard lock(m_);
  return streams_.size();
}

Status RelayService::RemovePubsub(const std::string& name) {
  std::lock_guard lock(m_);
  if (streams_.erase(name) == 0) return Failf("Not published: {}", name);
  return Ok();
}

Status RelayService::RemovePubsubIf(const std::string& name, const Pubsub* pb) {
  std::lock_guard lock(m_);
  auto it = streams_.find(name);
  // A stream deregistering late cannot remove a newer stream that took its name.
  if (it == streams_.end() || it->second.get() != pb) return Failf("Not published: {}", name);
  streams_.erase(it);
  return Ok();
}

PublishHolder NewPublishHolder() {
  // One shared counter, pre-incremented, so the first holder is 1.
  static std::atomic<PublishHolder> last{0};
  return ++last;
}

void RelayService::AllowPublish(const std::string& device_id, PublishHolder holder) {
  std::lock_guard lock(m_);
  allowed_[device_id].insert(holder);
}

bool RelayService::WithdrawPublish(const std::string& device_id, PublishHolder holder) {
  std::lock_guard lock(m_);
  auto it = allowed_.find(device_id);
  if (it == allowed_.end()) return true;
  it->second.erase(holder);
  // Others still hold it: with holders {1,2}, withdrawing 1 leaves {2} and answers false.
  if (!it->second.empty()) return false;
  allowed_.erase(it);
  return true;
}

bool RelayService::PublishAllowed(const std::string& device_id) {
  std::lock_guard lock(m_);
  return allowed_.contains(device_id);
}

std::shared_ptr<Pub> Pubsub::Pub() {
  // The stream keeps only a weak reference to its publisher, while the publisher keeps the stream
  // alive.
  auto p = std::make_shared<rtmp::Pub>(shared_from_this());
  std::lock_guard lock(m_);
  pub_ = p;
  return p;
}

Result<std::shared_ptr<Sub>> Pubsub::Sub(EventCallback cb, UnpublishCallback on_unpublish, FlushCallback flush) {
  auto s = std::make_shared<rtmp::Sub>(std::move(cb), std::move(on_unpublish), std::move(flush));
  std::lock_guard lock(m_);
  // Checked under the mutex Deregister sets it under, so a player is either refused here or is in
  // the list Deregister closes.
  if (deregistered_) return Failf("Not published: {}", name_);
  PruneLocked(s);
  return s;
}

void Pubsub::PruneLocked(std::shared_ptr<rtmp::Sub> add) {
  // Built fresh, so a publisher iterating the old list without the mutex is not disturbed.
  auto next = std::make_shared<SubList>();
  next->reserve(subs_->size() + 1);
  for (const auto& s : *subs_) {
    if (!s->Closed()) next->push_back(s);
  }
  if (add) next->push_back(std::move(add));
  subs_ = std::move(next);
}

size_t Pubsub::SubCount() {
  std::lock_guard lock(m_);
  return subs_->size();
}

Status Pubsub::Deregister() {
  // Lock order: this stream's mutex, then the registry's.
  std::lock_guard lock(m_);
  if (deregistered_) return Failf("Not published: {}", name_);
  deregistered_ = true;
  for (auto& s : *subs_) s->Unpublished();
  auto srv = srv_.lock();
  // With the registry gone, the stream stays marked deregistered and its players closed.
  if (!srv) return Failf("Not published: {}", name_);
  return srv->RemovePubsubIf(name_, this);
}

void Sub::Unpublished() {
  // The exchange makes the callback run at most once, and marks the player closed so Publish skips
  // it and a later prune drops it.
  if (closed_.exchange(true)) return;
  if (on_unpublish_) on_unpublish_();
}

flv::Tag CloneView(const flv::Tag& tag) { return tag; }

Status Sub::OnEvent(const flv::Tag& tag) {
  if (closed_.load()) return Ok();
  // The first nonzero timestamp becomes this player's zero: a first tag at 5000 goes out at 0, the
  // next at 5040 as 40.
  if (tag.timestamp != 0 && last_timestamp_ == 0) last_timestamp_ = tag.timestamp;
  flv::Tag copy = CloneView(tag);
  // A tag older than this player's start (a replayed key frame or header)
  // goes out at 0 rather than wrapping round to the far future.
  copy.timestamp = tag.timestamp >= last_timestamp_ ? tag.timestamp - last_timestamp_ : 0;
  return event_callback_(copy);
}

Status Pub::Close() { return pb_->Deregister(); }

void Pub::Flush() {
  std::shared_ptr<const Pubsub::SubList> subs;
  {
    std::lock_guard lock(pb_->m_);
    subs = pb_->subs_;
  }
  for (const auto& sub : *subs) {
    if (!sub->Closed() && sub->flush_) sub->flush_();
  }
}

void Pub::Publish(const flv::Tag& published) {
  // Every player's copy (and a stored one, replayed to later players) shares
  // one set of chunks, so a tag is chunked once however many players get it.
  flv::Tag tag = published;
  tag.chunks = std::make_shared<::plomb::rtmp::SharedChunks>();
  std::shared_ptr<const Pubsub::SubList> subs;
  {
    std::lock_guard lock(pb_->m_);
    subs = pb_->subs_;
  }
  bool saw_closed = false;
  switch (tag.type) {
    case flv::TagType::kVideo:
      if (tag.IsVideoSequenceHeader()) avc_seq_header_ = tag;
      if (tag.IsKeyFrame()) last_key_frame_ = tag;
      break;
    case flv::TagType::kAudio:
      if (tag.IsAudioSequenceHeader()) aac_seq_header_ = tag;
      break;
    case flv::TagType::kScriptData:
      metadata_ = tag;
      break;
  }
  for (auto& sub : *subs) {
    if (sub->Closed()) {
      saw_closed = true;
      continue;
    }
    if (!sub->primed_) {
      // A player that joins late first learns what the stream carries.
      sub->primed_ = true;
      // Each is skipped when the current tag is itself metadata or an AAC header, which goes out
      // below anyway.
      if (metadata_ && tag.type != flv::TagType::kScriptData) (void)sub->OnEvent(*metadata_);
      if (aac_seq_header_ && !tag.IsAudioSequenceHeader()) (void)sub->OnEvent(*aac_seq_header_);
    }
    if (tag.type == flv::TagType::kVideo) {
      if (sub->initialized_) {
        if (auto s = sub->OnEvent(tag); !s) log::Error("failed to publish video data: {}", s.error());
        continue;
      }
      // Instead of the current frame, the stored header and latest key frame go out, and they
      // already are this tag if it is either; an inter frame reaches a player only after this
      // start.
      if (avc_seq_header_) (void)sub->OnEvent(*avc_seq_header_);
      if (last_key_frame_) (void)sub->OnEvent(*last_key_frame_);
      sub->initialized_ = true;
      continue;
    }
    if (auto s = sub->OnEvent(tag); !s) log::Error("failed to publish video data: {}", s.error());
  }
  // The list is replaced only when a closed player was seen, not on every tag.
  if (saw_closed) {
    std::lock_guard lock(pb_->m_);
    pb_->PruneLocked();
  }
}

}  // namespace plomb::service::rtmp
