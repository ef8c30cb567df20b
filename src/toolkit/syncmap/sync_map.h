#pragma once
// SyncMap<V>: a concurrent map from string keys to values of one type.
//
// Lookups, stores and deletes take only the read/write lock of the shard
// that holds the key; there is no map-wide lock. LoadOrInit adds creation of
// a missing key's value exactly once, however many threads ask for that key
// at the same moment: creators run one at a time under the map's creation
// lock, so a creator must be quick and must not call LoadOrInit or
// LoadOrInitWithError of the same map (that lock is not re-entrant; the
// map's other operations are fine).
//
// Walks (Range and everything built on it) hold no lock while they call
// back: the visitor, and other threads, may load, store and delete entries
// of the same map meanwhile. A walk visits each key at most once; an entry
// stored or removed during the walk may or may not be visited, and a visited
// value is one that its key held during the walk.
//
// Every key is an ordinary key, "sync-locker" included: the creation lock is
// kept apart from the entries, so no caller's key can reach or replace it.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace plomb::toolkit {

template <typename V>
class SyncMap {
 public:
  SyncMap() : impl_(std::make_unique<Impl>()) {}
  SyncMap(SyncMap&&) noexcept = default;
  SyncMap& operator=(SyncMap&&) noexcept = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // The stored value, or creator() stored and returned. The creator runs
  // under the map's creation lock; when it throws, nothing is stored, the
  // lock is released and the exception reaches the caller. A value stored
  // meanwhile by Store under the same key is replaced by the creator's.
  template <typename F>
    requires std::convertible_to<std::invoke_result_t<F&>, V>
  V LoadOrInit(std::string_view key, F&& creator) {
    if (auto v = Load(key)) return std::move(*v);
    std::lock_guard<std::mutex> lock(impl_->init);
    if (auto v = Load(key)) return std::move(*v);
    V created = std::invoke(creator);
    Store(key, created);
    return created;
  }

  // As LoadOrInit, but a creator that fails stores nothing and its error is
  // returned, so the next call for that key runs a creator again.
  template <typename F>
    requires std::convertible_to<std::invoke_result_t<F&>, Result<V>>
  Result<V> LoadOrInitWithError(std::string_view key, F&& creator) {
    if (auto v = Load(key)) return std::move(*v);
    std::lock_guard<std::mutex> lock(impl_->init);
    if (auto v = Load(key)) return std::move(*v);
    Result<V> created = std::invoke(creator);
    if (created) Store(key, *created);
    return created;
  }

  // The stored value, or nullopt for an absent key.
  std::optional<V> Load(std::string_view key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Puts the value under the key; the last writer wins.
  void Store(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      it->second = std::move(value);
    } else {
      s.map.emplace(std::string(key), std::move(value));
    }
  }

  // Removes the key and gives its old value; nullopt when it was absent.
  std::optional<V> LoadAndDelete(std::string_view key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Absent key: nothing happens. Present key: each callback is called with
  // the stored value in the order given, then the key is removed (whatever
  // it holds by then). The callbacks run under no lock; when one throws, the
  // key stays.
  template <typename... F>
  void Delete(std::string_view key, F&&... callbacks) {
    if constexpr (sizeof...(F) > 0) {
      std::optional<V> v = Load(key);
      if (!v) return;
      (std::invoke(callbacks, static_cast<const V&>(*v)), ...);
    }
    LoadAndDelete(key);
  }

  // Calls visit(key, value) for the entries in no fixed order until it
  // returns false.
  template <typename F>
    requires std::convertible_to<std::invoke_result_t<F&, const std::string&, const V&>, bool>
  void Range(F&& visit) const {
    std::vector<std::pair<std::string, V>> batch;
    for (const Shard& s : impl_->shards) {
      batch.clear();
      {
        std::shared_lock lock(s.mu);
        if (s.map.empty()) continue;
        batch.reserve(s.map.size());
        for (const auto& [k, v] : s.map) batch.emplace_back(k, v);
      }
      for (const auto& [k, v] : batch)
        if (!std::invoke(visit, k, v)) return;
    }
  }

  // Number of entries.
  std::size_t Len() const {
    std::size_t n = 0;
    for (const Shard& s : impl_->shards) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    Range([&](const std::string& k, const V&) {
      out.push_back(k);
      return true;
    });
    return out;
  }

  std::vector<V> Values() const {
    std::vector<V> out;
    Range([&](const std::string&, const V& v) {
      out.push_back(v);
      return true;
    });
    return out;
  }

  // Empties the map. Meant for a map no other thread is using.
  void Clear() {
    for (Shard& s : impl_->shards) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  // A new map holding every entry of this one.
  SyncMap Clone() const {
    SyncMap out;
    Range([&](const std::string& k, const V& v) {
      out.Store(k, v);
      return true;
    });
    return out;
  }

  // Stores every entry of other into this map; other's values win.
  void Merge(const SyncMap& other) {
    other.Range([&](const std::string& k, const V& v) {
      Store(k, v);
      return true;
    });
  }

  // A plain copy of every entry.
  std::map<std::string, V> ToMap() const {
    std::map<std::string, V> out;
    Range([&](const std::string& k, const V& v) {
      out[k] = v;
      return true;
    });
    return out;
  }

  // Removes every entry that a walk visits.
  void DeleteAll() {
    Range([&](const std::string& k, const V&) {
      Delete(k);
      return true;
    });
  }

  // Calls visit(key, value) once for every entry.
  template <typename F>
  void OperateAll(F&& visit) const {
    Range([&](const std::string& k, const V& v) {
      std::invoke(visit, k, v);
      return true;
    });
  }

  // Calls visit(key, value) for every entry, then removes that key.
  template <typename F>
  void OperateAndRemoveAll(F&& visit) {
    Range([&](const std::string& k, const V& v) {
      std::invoke(visit, k, v);
      Delete(k);
      return true;
    });
  }

  // --- Untyped-style primitives of a concurrent map (this system does not
  // need them; kept for completeness).

  // The stored value and true, or value stored and returned with false.
  std::pair<V, bool> LoadOrStore(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return {it->second, true};
    s.map.emplace(std::string(key), value);
    return {std::move(value), false};
  }

  // Stores value and gives the previous one, nullopt when there was none.
  std::optional<V> Swap(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::string(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::exchange(it->second, std::move(value)));
    return old;
  }

  // Stores value only when the key holds old.
  bool CompareAndSwap(std::string_view key, const V& old, V value)
    requires std::equality_comparable<V>
  {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == old)) return false;
    it->second = std::move(value);
    return true;
  }

  // Removes the key only when it holds old.
  bool CompareAndDelete(std::string_view key, const V& old)
    requires std::equality_comparable<V>
  {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == old)) return false;
    s.map.erase(it);
    return true;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 16;
  struct Impl {
    std::array<Shard, kShards> shards;
    std::mutex init;  // serialises creators
  };

  static std::size_t ShardIndex(std::string_view key) {
    std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 60);
  }
  Shard& ShardOf(std::string_view key) { return impl_->shards[ShardIndex(key)]; }
  const Shard& ShardOf(std::string_view key) const { return impl_->shards[ShardIndex(key)]; }

  std::unique_ptr<Impl> impl_;
};

template <typename V>
SyncMap<V> NewSyncMap() {
  return SyncMap<V>();
}

}  // namespace plomb::toolkit
