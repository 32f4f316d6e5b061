// Test settings of the handle registries, set through the test interface.
#include "registry_hooks.h"

#include <cstdint>
#include <string_view>

#include "core/handle_registry.h"

namespace oxl::testing {

namespace {

// Lets tests name a kind of handle by text and read or change the settings of its registry. The
// functions that take a kind find its settings through RegistrySettingsNamed, which searches
// kRegistryKindNames, and return -1 when it gives null. oxl_test_registry_defaults walks the same
// table, so a kind must be listed there to be reached at all.
struct RegistryKindName {
  std::string_view name;
  core::HandleKind kind;
};

constexpr RegistryKindName kRegistryKindNames[] = {
    {"Device", core::HandleKind::Device},         {"X1", core::HandleKind::X1},
    {"X2", core::HandleKind::X2},                 {"Image", core::HandleKind::Image},
    {"PointMap", core::HandleKind::PointMap},     {"DepthMap", core::HandleKind::DepthMap},
    {"ConfidenceMap", core::HandleKind::ConfidenceMap}, {"CorrespondMap", core::HandleKind::CorrespondMap},
};

// Compares the characters, not the pointers, and case matters: "Image" is found, "image" gives
// null. The pointer refers to the registry's own settings, so stores through it take effect
// directly.
core::RegistryTestSettings* RegistrySettingsNamed(const char* kind) {
  if (kind == nullptr) return nullptr;
  for (const RegistryKindName& entry : kRegistryKindNames)
    if (entry.name == kind) return &core::TestSettingsOf(entry.kind);
  return nullptr;
}

}  // namespace

}  // namespace oxl::testing

extern "C" {

OXL_TEST_API int oxl_test_registry_capacity(const char* kind, unsigned capacity) {
  oxl::core::RegistryTestSettings* settings = oxl::testing::RegistrySettingsNamed(kind);
  if (settings == nullptr) return -1;
  settings->capacity.store(static_cast<std::uint32_t>(capacity));
  return 0;
}

OXL_TEST_API int oxl_test_registry_next_generation(const char* kind, unsigned generation) {
  oxl::core::RegistryTestSettings* settings = oxl::testing::RegistrySettingsNamed(kind);
  if (settings == nullptr) return -1;
  settings->next_generation.store(static_cast<std::uint32_t>(generation));
  return 0;
}

OXL_TEST_API long long oxl_test_registry_live(const char* kind) {
  oxl::core::RegistryTestSettings* settings = oxl::testing::RegistrySettingsNamed(kind);
  // A known kind without live objects gives 0, so -1 stays distinct from an empty registry.
  return settings == nullptr ? -1 : static_cast<long long>(settings->live.load());
}

OXL_TEST_API void oxl_test_registry_defaults(void) {
  for (const auto& entry : oxl::testing::kRegistryKindNames) oxl::core::TestSettingsOf(entry.kind).RestoreDefaults();
}

}  // extern "C"
