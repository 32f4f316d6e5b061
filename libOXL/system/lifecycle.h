// Library start and stop as seen by the other parts of the library.
#pragma once

#include <functional>

namespace oxl::system {

// Registers a function that SystemShutdown runs (in registration order) while
// the library stops: after it counts as stopped (IsInitialized() is false and
// FindDevice finds nothing, so no new unit can be made from a device) and
// before the device handles are ended. Hooks stay registered for later
// start/stop cycles and run once per SystemShutdown of a started library.
// A hook must not call SystemInit or SystemShutdown; an exception it throws
// is caught and ignored.
void AddShutdownHook(std::function<void()> hook);

}  // namespace oxl::system
