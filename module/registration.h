// The registration functions of the module, one per group of entries, in the
// order in which PyOXL.cpp calls them (the fixed registration order).
#pragma once

#include <pybind11/pybind11.h>

#include "text_arguments.h"  // every module source sees the text conversion first

namespace pyoxl {

namespace py = pybind11;

void RegisterVersionAndErrors(py::module_& m);         // GetVersion, GetLastError, GetLastErrorMessage
void RegisterValueRecords(py::module_& m);             // Size, ROI, ROIRange
void RegisterDeviceEnums(py::module_& m);              // CameraID ... X2CustomTransformCoordinate
void RegisterDevice(py::module_& m);                   // DeviceInfo, Device
void RegisterDiscoveryEnums(py::module_& m);           // SystemListDeviceTypeEnum, PointMapUnitEnum
void RegisterDiscovery(py::module_& m);                // SystemListDeviceTypeToString, SystemListDevices
void RegisterImageEnums(py::module_& m);               // ImageTypeEnum, ProtectiveCoverStatus
void RegisterImage(py::module_& m);                    // ImageTypeToString ... ImageDestroy, Image
void RegisterResultMaps(py::module_& m);               // DepthMap, ConfidenceMap, CorrespondMap
void RegisterPointMapEnum(py::module_& m);             // PointMapTypeEnum
void RegisterPointMap(py::module_& m);                 // PointMapTypeToString ... PointMap, NormalData
void RegisterSystemLifecycle(py::module_& m);          // SystemInit, SystemIsInited, SystemShutdown, SystemFindDevice
void RegisterX1Options(py::module_& m);                // X1_CaptureOptions, X1_CustomTransformOptions
void RegisterCaptureEnums(py::module_& m);             // SmoothnessLevel, CaptureMode
void RegisterX1(py::module_& m);                       // X1
void RegisterX2Options(py::module_& m);                // X2_CaptureOptions, X2_CustomTransformOptions
void RegisterX2(py::module_& m);                       // X2
void RegisterCompensator(py::module_& m);              // Compensator_FixedMarkers
void RegisterExternalCamera(py::module_& m);           // GetExternalCameraExtrinsicMatrix, GetExternalCameraPointMap
void RegisterMarkers(py::module_& m);                  // CodedCircleMarkerType ... GetTwoCameraTransformByCodedCircleMarker
void RegisterTransformAndAccuracy(py::module_& m);     // TransformPointCloud, TestAccuracy

}  // namespace pyoxl
