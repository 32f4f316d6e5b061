// Version and failure reporting of the camera library.
//
// Calls report failure through their results (false, a non-zero code, an
// invalid handle, an empty list). The reason of the most recent failure is
// kept per thread: GetLastError() and GetLastErrorMessage() answer for the
// calling thread only, and a successful call leaves the thread's last error
// as it was. The text returned by GetLastErrorMessage() (and by GetVersion())
// stays valid until the same thread's next call into the library.
#pragma once

#include "Export.h"

namespace OXL {

// Version text of the library, for example "OXL virtual 1.0.0".
OXL_API const char* GetVersion();

// Code of the calling thread's most recent failure; 0 if none happened yet.
OXL_API int GetLastError();

// Message of the calling thread's most recent failure; "" if none happened yet.
OXL_API const char* GetLastErrorMessage();

}  // namespace OXL
