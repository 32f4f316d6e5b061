/* Test interface of the virtual camera library: the handle registries.
 *
 * Limits of the registries that real use never reaches (a registry full of
 * live objects, a slot generation that wraps around) brought within a test's
 * reach, for the registries of one kind of handle. KIND is one of "Device",
 * "X1", "X2", "Image", "PointMap", "DepthMap", "ConfidenceMap",
 * "CorrespondMap". The settings hold until changed or until
 * oxl_test_registry_defaults(); they act whether or not recording is on.
 */
#ifndef OXL_TEST_REGISTRY_HOOKS_H
#define OXL_TEST_REGISTRY_HOOKS_H

#include "test_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At most CAPACITY objects of KIND live at once (0: the registry's own limit);
 * creating one more fails as on a full registry. Returns 0, or -1 for an unknown KIND. */
OXL_TEST_API int oxl_test_registry_capacity(const char* kind, unsigned capacity);
/* The next object of KIND added gets a slot whose generation is GENERATION
 * (0: none); removing it then advances the generation as usual, so
 * 4294967295 shows the wrap-around. Returns 0, or -1 for an unknown KIND. */
OXL_TEST_API int oxl_test_registry_next_generation(const char* kind, unsigned generation);
/* How many objects of KIND are alive now; -1 for an unknown KIND. */
OXL_TEST_API long long oxl_test_registry_live(const char* kind);
/* Clears the settings of every kind. */
OXL_TEST_API void oxl_test_registry_defaults(void);

#ifdef __cplusplus
}
#endif

#endif
