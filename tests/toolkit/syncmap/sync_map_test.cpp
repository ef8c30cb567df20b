/*
 * Tests SyncMap, a string-keyed map usable from many threads and from inside its own callbacks.
 * Single-threaded tests pin down each operation: absent keys as nullopt, LoadOrInit creating once
 * and storing what the creator returns, delete callbacks, walks and bulk copies. Two stress tests
 * run operations from several threads at once and check only results that hold for every
 * interleaving.
 */
#include "toolkit/syncmap/sync_map.h"

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

using plomb::toolkit::NewSyncMap;
using plomb::toolkit::SyncMap;

// A minimal value held through shared_ptr, so tests can compare the identity of the stored object.
struct Recorder {
  int id;
};
using RecorderRef = std::shared_ptr<Recorder>;

// prefix followed by the number (appending sidesteps a false -Wrestrict of
// g++ 12 on "literal" + std::string at -O2).
std::string Key(std::string prefix, std::int64_t i) {
  prefix += std::to_string(i);
  return prefix;
}

TEST(SyncMap, LoadStoreDeleteLen) {
  auto m = NewSyncMap<std::int64_t>();
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.Load("a").value_or(0), 0);
  m.Store("a", 0);  // a zero value is an ordinary value
  m.Store("b", 2);
  m.Store("b", 3);  // last writer wins
  EXPECT_EQ(m.Load("a"), 0);
  EXPECT_EQ(m.Load("b"), 3);
  EXPECT_EQ(m.Len(), 2u);
  m.Delete("absent");
  m.Delete("a");
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.LoadAndDelete("b"), 3);
  EXPECT_EQ(m.LoadAndDelete("b"), std::nullopt);
  EXPECT_EQ(m.Len(), 0u);
}

TEST(SyncMap, LoadOfAbsentKeyInReferenceMapIsNull) {
  SyncMap<RecorderRef> m;
  EXPECT_FALSE(m.Load("rtsp://x").has_value());
  EXPECT_EQ(m.Load("rtsp://x").value_or(nullptr), nullptr);
}

TEST(SyncMap, LoadOrInitCallsCreatorOnlyForAbsentKey) {
  SyncMap<RecorderRef> m;
  int calls = 0;
  auto first = m.LoadOrInit("k", [&] {
    ++calls;
    return std::make_shared<Recorder>(Recorder{1});
  });
  auto second = m.LoadOrInit("k", [&] {
    ++calls;
    return std::make_shared<Recorder>(Recorder{2});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->id, 1);
}

TEST(SyncMap, LoadOrInitStoresANullResult) {
  SyncMap<RecorderRef> m;
  // A null result is a stored value, not absence: the key exists and counts in Len.
  EXPECT_EQ(m.LoadOrInit("k", [] { return RecorderRef(); }), nullptr);
  auto v = m.Load("k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, nullptr);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(SyncMap, CreatorMayUseOtherOperationsOfTheSameMap) {
  SyncMap<std::int64_t> m;
  m.Store("other", 1);
  // Store, Delete, Range, Load and Len called from inside the creator must not deadlock. Trace:
  // side is 5, other is gone and k is not yet stored, so Len is 1 and k gets 6.
  auto v = m.LoadOrInit("k", [&] {
    m.Store("side", 5);
    m.Delete("other");
    m.Range([](const std::string&, std::int64_t) { return true; });
    return *m.Load("side") + static_cast<std::int64_t>(m.Len());
  });
  EXPECT_EQ(v, 6);
  EXPECT_EQ(m.Load("k"), 6);
  EXPECT_EQ(m.Load("other"), std::nullopt);
}

TEST(SyncMap, CreatorResultReplacesValueStoredMeanwhile) {
  SyncMap<std::int64_t> m;
  // The creator's return value wins over a Store to the same key made while it ran.
  auto v = m.LoadOrInit("k", [&] {
    m.Store("k", 1);
    return std::int64_t{2};
  });
  EXPECT_EQ(v, 2);
  EXPECT_EQ(m.Load("k"), 2);
}

TEST(SyncMap, ThrowingCreatorStoresNothingAndReleasesTheLock) {
  SyncMap<std::int64_t> m;
  // The exception reaches the caller; the key stays absent and can be created afterwards.
  EXPECT_THROW(m.LoadOrInit("k", []() -> std::int64_t { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(m.Load("k"), std::nullopt);
  EXPECT_EQ(m.LoadOrInit("k", [] { return std::int64_t{4}; }), 4);
}

TEST(SyncMap, LoadOrInitWithErrorStoresOnlySuccess) {
  SyncMap<std::int64_t> m;
  int calls = 0;
  // Only a success is stored, so after a failed creator the key is absent and the next call runs
  // its creator again.
  auto failed = m.LoadOrInitWithError("k", [&]() -> plomb::Result<std::int64_t> {
    ++calls;
    return plomb::Fail("create failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "create failed");
  EXPECT_EQ(m.Load("k"), std::nullopt);
  auto ok = m.LoadOrInitWithError("k", [&]() -> plomb::Result<std::int64_t> {
    ++calls;
    return 9;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 9);
  auto again = m.LoadOrInitWithError("k", [&]() -> plomb::Result<std::int64_t> {
    ++calls;
    return 10;
  });
  EXPECT_EQ(*again, 9);
  EXPECT_EQ(calls, 2);
}

// A key spelled sync-locker behaves like any other, and LoadOrInit on other keys still works
// beside it.
TEST(SyncMap, SyncLockerIsAnOrdinaryKey) {
  SyncMap<std::int64_t> m;
  m.Store("sync-locker", 7);
  EXPECT_EQ(m.Load("sync-locker"), 7);
  EXPECT_EQ(m.LoadOrInit("a", [] { return std::int64_t{1}; }), 1);
  EXPECT_EQ(m.LoadOrInit("sync-locker", [] { return std::int64_t{8}; }), 7);
  EXPECT_EQ(m.Len(), 2u);
  m.Delete("sync-locker");
  EXPECT_EQ(m.LoadOrInit("sync-locker", [] { return std::int64_t{8}; }), 8);
  EXPECT_EQ(m.LoadOrInit("b", [] { return std::int64_t{2}; }), 2);
}

// After LoadOrInit and the deletion of its only key, every view of the map reports it empty.
TEST(SyncMap, MapWithOnlyTheCreationLockUsedLooksEmpty) {
  SyncMap<std::int64_t> m;
  m.LoadOrInit("k", [] { return std::int64_t{1}; });
  m.Delete("k");
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_TRUE(m.Values().empty());
  EXPECT_TRUE(m.ToMap().empty());
  int visits = 0;
  m.Range([&](const std::string&, std::int64_t) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
}

TEST(SyncMap, RangeStopsAfterFirstFalse) {
  SyncMap<std::int64_t> m;
  for (int i = 0; i < 50; ++i) m.Store(Key("k", i), i);
  int visits = 0;
  // Range stops as soon as the visitor returns false, even with 50 entries.
  m.Range([&](const std::string&, std::int64_t) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
}

TEST(SyncMap, VisitorMayDeleteKeysAndEachKeyIsVisitedOnce) {
  SyncMap<std::int64_t> m;
  for (int i = 0; i < 200; ++i) m.Store(Key("k", i), i);
  std::multiset<std::string> seen;
  // Each visit deletes its own key and the next one modulo 200, so keys vanish before they are
  // reached; no key may be visited twice and the map ends empty.
  m.Range([&](const std::string& k, std::int64_t v) {
    seen.insert(k);
    m.Delete(k);
    m.Delete(Key("k", (v + 1) % 200));
    return true;
  });
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size());
  EXPECT_GE(seen.size(), 1u);
  EXPECT_EQ(m.Len(), 0u);
}

TEST(SyncMap, DeleteCallbacksSeeTheValueInOrderBeforeRemoval) {
  SyncMap<std::int64_t> m;
  std::vector<std::string> log;
  m.Delete("absent", [&](std::int64_t) { log.push_back("never"); });
  EXPECT_TRUE(log.empty());
  m.Store("k", 5);
  // Callbacks run in argument order with the value while the key is still loadable; removal comes
  // only after the last one returns.
  m.Delete(
      "k",
      [&](std::int64_t v) {
        log.push_back("first " + std::to_string(v));
        EXPECT_EQ(m.Load("k"), 5);
      },
      [&](std::int64_t v) { log.push_back("second " + std::to_string(v)); });
  EXPECT_EQ(log, (std::vector<std::string>{"first 5", "second 5"}));
  EXPECT_EQ(m.Load("k"), std::nullopt);
  m.Store("k", 6);
  EXPECT_THROW(m.Delete("k", [](std::int64_t) { throw std::runtime_error("cb"); }), std::runtime_error);
  EXPECT_EQ(m.Load("k"), 6) << "a throwing callback leaves the key";
}

TEST(SyncMap, BulkOperations) {
  SyncMap<std::int64_t> a;
  a.LoadOrInit("x", [] { return std::int64_t{1}; });
  a.Store("y", 2);
  SyncMap<std::int64_t> b;
  b.Store("y", 20);
  b.Store("z", 30);

  auto keys = a.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
  auto values = a.Values();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2}));

  auto clone = a.Clone();
  EXPECT_EQ(clone.ToMap(), (std::map<std::string, std::int64_t>{{"x", 1}, {"y", 2}}));

  // Merge copies every entry of b into a, overwriting y with b's 20.
  a.Merge(b);
  EXPECT_EQ(a.ToMap(), (std::map<std::string, std::int64_t>{{"x", 1}, {"y", 20}, {"z", 30}}));
  EXPECT_EQ(clone.Len(), 2u) << "a clone is independent";

  std::map<std::string, std::int64_t> seen;
  // OperateAll visits every entry and keeps it; OperateAndRemoveAll below visits every entry and
  // then empties the map.
  a.OperateAll([&](const std::string& k, std::int64_t v) { seen[k] = v; });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(a.Len(), 3u);

  seen.clear();
  a.OperateAndRemoveAll([&](const std::string& k, std::int64_t v) { seen[k] = v; });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(a.Len(), 0u);

  b.DeleteAll();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.LoadOrInit("again", [] { return std::int64_t{3}; }), 3);

  clone.Clear();
  EXPECT_EQ(clone.Len(), 0u);
  EXPECT_EQ(clone.LoadOrInit("x", [] { return std::int64_t{5}; }), 5);
}

TEST(SyncMap, PrimitiveOperations) {
  SyncMap<std::int64_t> m;
  // LoadOrStore returns the value now held and whether the key was already present: (1, false),
  // then (1, true).
  EXPECT_EQ(m.LoadOrStore("k", 1), std::make_pair(std::int64_t{1}, false));
  EXPECT_EQ(m.LoadOrStore("k", 2), std::make_pair(std::int64_t{1}, true));
  EXPECT_EQ(m.Swap("k", 3), 1);
  EXPECT_EQ(m.Swap("n", 4), std::nullopt);
  // Both compare operations act only when the current value equals the expected one; k holds 3
  // after Swap, so expecting 1 fails and expecting 3 succeeds.
  EXPECT_FALSE(m.CompareAndSwap("k", 1, 5));
  EXPECT_TRUE(m.CompareAndSwap("k", 3, 5));
  EXPECT_FALSE(m.CompareAndDelete("k", 3));
  EXPECT_TRUE(m.CompareAndDelete("k", 5));
  EXPECT_EQ(m.Load("k"), std::nullopt);
}

TEST(SyncMapStress, ConcurrentLoadOrInitCreatesEachKeyExactlyOnce) {
  constexpr int kThreads = 8, kKeys = 64, kRounds = 20;
  SyncMap<RecorderRef> m;
  std::array<std::atomic<int>, kKeys> created{};
  std::vector<std::vector<RecorderRef>> got(kThreads, std::vector<RecorderRef>(kKeys));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A spin barrier, so that all threads start together and contend on the first LoadOrInit of
      // each key.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kKeys; ++i) {
          // Since 7 and 64 are coprime, each round visits every key once, from a different start
          // per thread; thread 1 goes 1, 8, 15 and on.
          int k = (i * 7 + t) % kKeys;
          auto v = m.LoadOrInit(Key("rtsp://cam/", k), [&] {
            created[k].fetch_add(1);
            return std::make_shared<Recorder>(Recorder{k});
          });
          // Later rounds must return the pointer from round 0: once created, an entry is not
          // replaced.
          if (r == 0) got[t][k] = v;
          else EXPECT_EQ(got[t][k], v);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(created[k].load(), 1) << k;
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][k], got[0][k]);
    EXPECT_EQ(got[0][k]->id, k);
  }
  EXPECT_EQ(m.Len(), static_cast<std::size_t>(kKeys));
}

TEST(SyncMapStress, MixedOperationsFromManyThreads) {
  // Readers, writers, deleters and walkers at once, as the recorder and
  // heartbeat maps see them; ThreadSanitizer checks the races. How the
  // threads interleave is up to the scheduler (on a small machine the walker
  // may run only before or after the writers), so the checks below hold for
  // any interleaving: the walker finishes whole walks, and every entry left
  // is one some thread stored under that very key.
  constexpr int kWriters = 3, kOps = 3000, kKeys = 97;
  SyncMap<std::int64_t> m;
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // (i * 13 + t) % 97 spreads each writer over all keys; i % 5 picks the operation, so Store
        // runs only for i divisible by 5.
        std::string k = Key("c", (i * 13 + t) % kKeys);
        switch (i % 5) {
          case 0: m.Store(k, i); break;
          case 1: m.Delete(k, [](std::int64_t) {}); break;
          // The -1 from LoadOrInit marks an entry that no Store wrote.
          case 2: m.LoadOrInit(k, [&] { return std::int64_t{-1}; }); break;
          case 3: (void)m.Load(k); break;
          default: (void)m.LoadAndDelete(k); break;
        }
      }
    });
  }
  // The walker deletes even values as it goes and keeps walking until the writers are done, so at
  // least one whole walk completes.
  threads.emplace_back([&] {
    do {
      m.Range([&](const std::string& k, std::int64_t v) {
        if (v % 2 == 0) m.Delete(k);
        return true;
      });
      (void)m.Len();
      (void)m.ToMap();
      walks.fetch_add(1);
    } while (!stop.load());
  });
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
  EXPECT_GE(walks.load(), 1);

  // A surviving entry is valid if it is -1 or a multiple of 5 below kOps that some writer t stored
  // under Key("c", (v * 13 + t) % 97); for example v 10 with t 0 gives c33.
  auto stored_under = [&](const std::string& k, std::int64_t v) {
    if (v == -1) return true;
    if (v < 0 || v >= kOps || v % 5 != 0) return false;
    for (int t = 0; t < kWriters; ++t) {
      if (k == Key("c", (v * 13 + t) % kKeys)) return true;
    }
    return false;
  };
  std::size_t n = 0;
  m.Range([&](const std::string& k, std::int64_t v) {
    EXPECT_TRUE(stored_under(k, v)) << k << " = " << v;
    return ++n, true;
  });
  // Once the threads are gone, Range and Len must agree, and at most kKeys distinct keys can
  // exist.
  EXPECT_EQ(n, m.Len());
  EXPECT_LE(n, static_cast<std::size_t>(kKeys));
}

}  // namespace
