// The external camera's point map: switches for tests.
#pragma once

namespace oxl::tools {

// True makes the point map's rasteriser take its plain loops on every
// processor (with AVX2 the small grid cells are rasterised eight at a time,
// to the same values).
void UsePlainExternalPointMap(bool plain);

}  // namespace oxl::tools
