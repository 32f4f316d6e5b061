// The registry's limits: full, and the generation wrap-around, reached through
// the test settings of a kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/handle_registry.h"
#include "testing/registry_hooks.h"

using oxl::core::HandleId;
using oxl::core::HandleKind;
using oxl::core::HandleRegistry;
using oxl::core::TestSettingsOf;

namespace {

// The settings are process-wide per kind: every test leaves them as it found them.
struct RegistrySettingsGuard {
  // Runs on an early return from a failed ASSERT as well. Where a test has a registry, the guard
  // is declared before it, so the registry is destroyed first and the settings are restored after
  // it.
  ~RegistrySettingsGuard() {
    oxl_test_registry_defaults();
    TestSettingsOf(HandleKind::Test).RestoreDefaults();
  }
};

}  // namespace

TEST(HandleRegistryLimits, FullRegistryRefusesUntilAnObjectIsRemoved) {
  RegistrySettingsGuard guard;
  HandleRegistry<int> registry(HandleKind::Test);
  // Set after the registry was built, so the limit has to be read at Add time, not in the
  // constructor.
  TestSettingsOf(HandleKind::Test).capacity = 2;
  const HandleId a = registry.Add(std::make_shared<int>(1));
  const HandleId b = registry.Add(std::make_shared<int>(2));
  ASSERT_FALSE(a.IsZero());
  ASSERT_FALSE(b.IsZero());
  // A full registry answers with the zero handle and evicts nothing.
  EXPECT_TRUE(registry.Add(std::make_shared<int>(3)).IsZero());
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_EQ(*registry.Find(a), 1);  // the live objects are untouched
  EXPECT_EQ(*registry.Find(b), 2);

  registry.Remove(a);
  const HandleId c = registry.Add(std::make_shared<int>(4));
  ASSERT_FALSE(c.IsZero());
  EXPECT_EQ(*registry.Find(c), 4);
  EXPECT_EQ(registry.Find(a), nullptr);
}

TEST(HandleRegistryLimits, GenerationWrapsToOneAndStaleHandlesStayStale) {
  RegistrySettingsGuard guard;
  HandleRegistry<int> registry(HandleKind::Test);
  // The next Add takes this value as it stands and the counter wraps to 0. The Add after that
  // skips 0 and uses 1, so the sequence is 4294967295, 1.
  TestSettingsOf(HandleKind::Test).next_generation = UINT32_MAX;
  const HandleId old = registry.Add(std::make_shared<int>(1));
  EXPECT_EQ(old.generation, UINT32_MAX);
  EXPECT_EQ(TestSettingsOf(HandleKind::Test).next_generation.load(), 0u);  // used once
  registry.Remove(old);

  const HandleId fresh = registry.Add(std::make_shared<int>(2));
  // The same slot comes back, so the generation alone tells old from fresh.
  EXPECT_EQ(fresh.slot, old.slot);
  EXPECT_EQ(fresh.generation, 1u);
  EXPECT_EQ(registry.Find(old), nullptr);
  EXPECT_EQ(registry.Remove(old), nullptr);
  EXPECT_EQ(*registry.Find(fresh), 2);

  // Wrapped by Clear as well.
  TestSettingsOf(HandleKind::Test).next_generation = UINT32_MAX;
  // Frees the slot before last takes the largest generation. Clear, not Remove, then retires last,
  // and the Add after it must again get 1.
  registry.Remove(fresh);
  const HandleId last = registry.Add(std::make_shared<int>(3));
  ASSERT_EQ(last.generation, UINT32_MAX);
  registry.Clear();
  EXPECT_EQ(registry.Find(last), nullptr);
  EXPECT_EQ(registry.Add(std::make_shared<int>(4)).generation, 1u);
}

TEST(HandleRegistryLimits, LiveCountFollowsAddRemoveAndClear) {
  HandleRegistry<int> registry(HandleKind::Test);
  // The count is shared by the whole process for this kind, so the checks compare with a starting
  // value instead of 0.
  const std::int64_t before = TestSettingsOf(HandleKind::Test).live.load();
  const HandleId a = registry.Add(std::make_shared<int>(1));
  registry.Add(std::make_shared<int>(2));
  EXPECT_EQ(TestSettingsOf(HandleKind::Test).live.load(), before + 2);
  registry.Remove(a);
  registry.Remove(a);  // stale: no change
  EXPECT_EQ(TestSettingsOf(HandleKind::Test).live.load(), before + 1);
  registry.Clear();
  EXPECT_EQ(TestSettingsOf(HandleKind::Test).live.load(), before);
}

TEST(HandleRegistryLimits, TestInterfaceNamesTheKinds) {
  RegistrySettingsGuard guard;
  EXPECT_EQ(oxl_test_registry_capacity("Image", 5), 0);
  EXPECT_EQ(TestSettingsOf(HandleKind::Image).capacity.load(), 5u);
  EXPECT_EQ(oxl_test_registry_next_generation("CorrespondMap", 9), 0);
  EXPECT_EQ(TestSettingsOf(HandleKind::CorrespondMap).next_generation.load(), 9u);
  // HandleKind::Test has no name in this interface, and names are matched with their case: "image"
  // is refused although "Image" works. Refusals return -1.
  EXPECT_EQ(oxl_test_registry_capacity("Test", 1), -1);
  EXPECT_EQ(oxl_test_registry_capacity(nullptr, 1), -1);
  EXPECT_EQ(oxl_test_registry_live("image"), -1);
  oxl_test_registry_defaults();
  EXPECT_EQ(TestSettingsOf(HandleKind::Image).capacity.load(), 0u);
  EXPECT_EQ(TestSettingsOf(HandleKind::CorrespondMap).next_generation.load(), 0u);
}
