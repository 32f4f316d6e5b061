/* Test interface: library images and maps made directly, for tests that need
 * real objects behind the handles a scripted device call hands out (script
 * "X1::GetDepthMap" to return [slot, generation] of a map made here).
 *
 * Not part of the camera library's interface. Nothing here is journaled.
 * Every function returns 0 on success and -1 on failure; the reason is then
 * given by oxl_test_data_error().
 */
#ifndef OXL_TEST_MAPS_H
#define OXL_TEST_MAPS_H

#include "test_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object kinds. */
#define OXL_TEST_DEPTH_MAP 0
#define OXL_TEST_CONFIDENCE_MAP 1
#define OXL_TEST_CORRESPOND_MAP 2
#define OXL_TEST_IMAGE 3
#define OXL_TEST_POINT_MAP 4

/* A depth (0), confidence (1) or correspondence (2) map of width x height
 * pixels, its values copied from `values` (width * height doubles, twice as
 * many for a correspondence map: x, y per pixel), or all 0 when `values` is
 * null. Writes the handle's two words to *slot and *generation. */
OXL_TEST_API int oxl_test_make_value_map(int kind, int width, int height, const double* values, unsigned* slot,
                                         unsigned* generation);

/* Removes a map made above (or by a device) of kind 0, 1 or 2; -1 if the
 * handle names no live map of that kind. */
OXL_TEST_API int oxl_test_remove_value_map(int kind, unsigned slot, unsigned generation);

/* An image of `type` (1 Mono8, 2 RGB8, 3 BGR8) in library memory, its pixels
 * copied from `pixels` (width * height * pixel size bytes) or zero when null.
 * Released with Image::Destroy like any other image. */
OXL_TEST_API int oxl_test_make_image(int type, int width, int height, const unsigned char* pixels, unsigned* slot,
                                     unsigned* generation);

/* A point map in library memory: points copied from `points` (width * height
 * * 3 doubles, millimetres) or all NaN when null; PointsNormals with the
 * normals copied from `normals` when that is not null, PointsOnly otherwise.
 * Released with PointMap::Destroy like any other point map. */
OXL_TEST_API int oxl_test_make_point_map(int width, int height, const double* points, const double* normals,
                                         unsigned* slot, unsigned* generation);

/* The number of live objects of a kind (0 to 4 above); -1 for another kind. */
OXL_TEST_API int oxl_test_count_data_objects(int kind);

/* Why the calling thread's last failing function of this file failed. */
OXL_TEST_API const char* oxl_test_data_error(void);

#ifdef __cplusplus
}
#endif

#endif
