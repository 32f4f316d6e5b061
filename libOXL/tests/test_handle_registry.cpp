/*
 * Checks that a registry hands out handles made of a slot and a generation, and that a lookup
 * succeeds while that exact pair is live. Add turns a shared_ptr into a handle, Find leads back to
 * the object, and Remove and Clear retire handles. A slot can come back with a new generation,
 * which is what keeps old handles stale. The last test runs this cycle from four threads on one
 * registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/handle_registry.h"

using oxl::core::HandleId;
using oxl::core::HandleKind;
using oxl::core::HandleRegistry;

TEST(HandleRegistry, ZeroStaleForgedAndForeignHandlesFindNothing) {
  HandleRegistry<int> images(HandleKind::Image);
  HandleRegistry<int> maps(HandleKind::PointMap);
  const HandleId a = images.Add(std::make_shared<int>(7));
  ASSERT_FALSE(a.IsZero());
  ASSERT_NE(images.Find(a), nullptr);
  EXPECT_EQ(*images.Find(a), 7);

  EXPECT_EQ(images.Find({}), nullptr);                                  // zero
  EXPECT_EQ(images.Find({a.slot, a.generation + 1}), nullptr);          // forged generation
  EXPECT_EQ(images.Find({a.slot + 1000, a.generation}), nullptr);       // slot never used
  // The mask drops the top eight bits of the slot. Finding nothing shows that these bits are
  // non-zero in an Image handle and take part in the lookup, so a bare slot index does not pass.
  EXPECT_EQ(images.Find({a.slot & 0x00ffffffu, a.generation}), nullptr);  // untagged
  EXPECT_EQ(maps.Find(a), nullptr);                                     // another kind's handle

  EXPECT_NE(images.Remove(a), nullptr);
  EXPECT_EQ(images.Find(a), nullptr);  // stale
  EXPECT_EQ(images.Remove(a), nullptr);

  // The slot is reused with a new generation; the stale handle stays stale.
  const HandleId b = images.Add(std::make_shared<int>(8));
  EXPECT_EQ(b.slot, a.slot);
  EXPECT_NE(b.generation, a.generation);
  EXPECT_EQ(images.Find(a), nullptr);
  EXPECT_EQ(*images.Find(b), 8);
}

TEST(HandleRegistry, ClearMakesEveryHandleStale) {
  HandleRegistry<int> devices(HandleKind::Device);
  const HandleId a = devices.Add(std::make_shared<int>(1));
  const HandleId b = devices.Add(std::make_shared<int>(2));
  EXPECT_EQ(devices.Clear().size(), 2u);
  EXPECT_EQ(devices.Find(a), nullptr);
  EXPECT_EQ(devices.Find(b), nullptr);
  EXPECT_EQ(devices.Size(), 0u);
}

TEST(HandleRegistry, ObjectFoundStaysAliveAfterRemoval) {
  HandleRegistry<int> maps(HandleKind::DepthMap);
  const HandleId a = maps.Add(std::make_shared<int>(3));
  // Find hands out shared ownership, so held keeps the int alive after the registry lets go.
  std::shared_ptr<int> held = maps.Find(a);
  maps.Remove(a);
  EXPECT_EQ(*held, 3);
}

TEST(HandleRegistry, ConcurrentCreateFindDestroyIsSafe) {
  HandleRegistry<std::vector<int>> registry(HandleKind::Test);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<HandleId> mine;
      for (int i = 0; i < kRounds; ++i) {
        // The value encodes its thread: thread 2 in round 17 stores 10017, and 10017 / 5000 gives
        // 2 again. A handle that led to another thread's object would show up in this division.
        mine.push_back(registry.Add(std::make_shared<std::vector<int>>(4, t * kRounds + i)));
        if (i % 3 == 2) {
          const HandleId victim = mine[mine.size() / 2];
          auto object = registry.Remove(victim);
          if (!object) ++mismatches;
          if (registry.Find(victim)) ++mismatches;
          mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
        }
        for (const HandleId& id : mine)
          if (auto object = registry.Find(id); !object || (*object)[0] / kRounds != t) {
            ++mismatches;
            break;
          }
        // Keeps the scan above short. The dropped handles are not removed from the registry, so
        // their objects stay live.
        if (mine.size() > 32) mine.erase(mine.begin(), mine.begin() + 16);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
