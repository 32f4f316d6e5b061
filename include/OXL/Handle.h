// Handle values of the camera library.
//
// Every library object (device, one- or two-camera unit, image, point map,
// depth, confidence and correspondence map) is named by a small copyable
// handle made of two 32-bit words: a slot in the library's registry and the
// generation of the object that lives in that slot. A value-initialised
// handle has both words zero and names nothing. Copying a handle never copies
// the object; dropping one never releases it. A handle whose object has been
// destroyed is recognised by the library (its generation no longer matches)
// and is never dereferenced.
#pragma once

#include <cstdint>

namespace OXL {
namespace detail {
struct HandleAccess;  // the library's own access to the two words

class HandleWords {
 private:
  friend struct HandleAccess;
  std::uint32_t slot_ = 0;
  std::uint32_t generation_ = 0;
};
}  // namespace detail
}  // namespace OXL
