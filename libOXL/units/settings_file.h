// Settings files of the units: a JSON document with the unit's capture
// options (used by the calls without options), its custom transformation,
// the link bandwidth and (one-camera units) the white balance.
//
//   {
//     "format": "OXL unit settings", "version": 1, "unit": "X1" or "X2",
//     "device": serial (informational), "camera": camera id (X1, informational),
//     "capture_options": {every field of the capture options record},
//     "custom_transform": {"coordinate_select": n, "transform": [16 numbers]},
//     "bandwidth_mbps": number,
//     "white_balance": {"red": r, "green": g, "blue": b}      (X1 only)
//   }
//
// Saving writes every field. Loading needs "format" and "unit"; a section
// or field that is missing takes its default; unknown names, wrong types and
// values outside their ranges are refused with the field named, and a
// refused file changes nothing.
#pragma once

#include "units/unit.h"

namespace oxl::units {

bool SaveSettings(X1Unit& unit, const char* path, const char* call);
bool SaveSettings(X2Unit& unit, const char* path, const char* call);
bool LoadSettings(X1Unit& unit, const char* path, const char* call);
bool LoadSettings(X2Unit& unit, const char* path, const char* call);

}  // namespace oxl::units
