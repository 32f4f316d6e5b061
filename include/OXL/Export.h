// Symbol visibility of the camera library's interface.
#pragma once

#if defined(OXL_BUILDING_LIBRARY)
#define OXL_API __attribute__((visibility("default")))
#else
#define OXL_API
#endif
