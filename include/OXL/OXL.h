// The camera library's whole interface.
#pragma once

#include "Device.h"
#include "Enums.h"
#include "Error.h"
#include "Image.h"
#include "Maps.h"
#include "PointMap.h"
#include "System.h"
#include "Tools.h"
#include "Types.h"
#include "X1.h"
#include "X2.h"
