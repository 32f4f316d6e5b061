// Size, ROI, ROIRange and the enumerations.
//
// The records are plain read-write copies of the library's records. Every
// enumeration is pybind11's standard (non-arithmetic) enumeration over the
// library type: any unsigned 32-bit value is accepted by its constructor,
// members are added in the library's order (so an alias reports the name of
// the first member with its value), and all but ProtectiveCoverStatus also
// export their members to the module, later exports replacing earlier
// module attributes of the same name.
#include <cstdint>

#include "OXL/Enums.h"
#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "OXL/System.h"
#include "OXL/Types.h"
#include "OXL/X1.h"
#include "OXL/X2.h"
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

// Records are held by value, so a Python object owns its own fields, and writing one changes
// nothing in the library until the record is passed to a call. Every field goes through pybind11's
// integer conversion, which raises TypeError for a float or a number outside the field's C++ type.
void RegisterValueRecords(py::module_& m) {
  // `cols` and `rows` are second names for the same two members: after `s.cols = 640`, `s.width`
  // also reads 640. The column count comes first in the two-value form, the reverse of a NumPy
  // shape: ToolsDetectArray turns an array of shape (480, 640) into Size{640, 480}.
  py::class_<OXL::Size>(m, "Size")
      .def(py::init<>(), ReleaseGil())
      .def(py::init<std::int32_t, std::int32_t>(), ReleaseGil())
      .def_readwrite("width", &OXL::Size::width)
      .def_readwrite("height", &OXL::Size::height)
      .def_readwrite("cols", &OXL::Size::width)
      .def_readwrite("rows", &OXL::Size::height);

  // The constructor takes no values or all four; two or three raise TypeError. Assignment stores
  // the number as given, and nothing here compares it with a ROIRange.
  py::class_<OXL::ROI>(m, "ROI")
      .def(py::init<>(), ReleaseGil())
      .def(py::init<std::int32_t, std::int32_t, std::int32_t, std::int32_t>(), ReleaseGil())
      .def_readwrite("x", &OXL::ROI::x)
      .def_readwrite("y", &OXL::ROI::y)
      .def_readwrite("width", &OXL::ROI::width)
      .def_readwrite("height", &OXL::ROI::height);

  // There is no constructor with values, so a caller sets the fields one by one. Position has only
  // step fields, while width and height each have a step, a minimum and a maximum.
  py::class_<OXL::ROIRange>(m, "ROIRange")
      .def(py::init<>(), ReleaseGil())
      .def_readwrite("x_step", &OXL::ROIRange::x_step)
      .def_readwrite("y_step", &OXL::ROIRange::y_step)
      .def_readwrite("width_step", &OXL::ROIRange::width_step)
      .def_readwrite("height_step", &OXL::ROIRange::height_step)
      .def_readwrite("width_min", &OXL::ROIRange::width_min)
      .def_readwrite("height_min", &OXL::ROIRange::height_min)
      .def_readwrite("width_max", &OXL::ROIRange::width_max)
      .def_readwrite("height_max", &OXL::ROIRange::height_max);
}

// The order of the two coordinate enumerations at the end decides what the module exports, because
// they share member names. pybind11 raises ValueError if one enumeration adds the same member name
// twice.
void RegisterDeviceEnums(py::module_& m) {
  py::enum_<OXL::CameraID>(m, "CameraID")
      .value("CameraID_NONE", OXL::CameraID_NONE)
      .value("CameraID_0", OXL::CameraID_0)
      .value("CameraID_1", OXL::CameraID_1)
      .value("CameraID_2", OXL::CameraID_2)
      .value("CameraID_3", OXL::CameraID_3)
      .value("CameraID_Left", OXL::CameraID_Left)
      .value("CameraID_Right", OXL::CameraID_Right)
      .value("CameraID_Both", OXL::CameraID_Both)
      .value("CameraID_Extra", OXL::CameraID_Extra)
      .export_values();

  py::enum_<OXL::PortType>(m, "PortType")
      .value("PortType_NONE", OXL::PortType_NONE)
      .value("PortType_USB", OXL::PortType_USB)
      .value("PortType_GIGE", OXL::PortType_GIGE)
      .export_values();

  // The string is the name Python callers use, and the compiler does not tie it to the constant
  // beside it, so a new or renamed entry needs both changed together.
  py::enum_<OXL::CameraTempSelector>(m, "CameraTempSelector")
      .value("CameraTempSelector_Camera", OXL::CameraTempSelector_Camera)
      .value("CameraTempSelector_CoreBoard", OXL::CameraTempSelector_CoreBoard)
      .value("CameraTempSelector_FpgaCore", OXL::CameraTempSelector_FpgaCore)
      .value("CameraTempSelector_Framegrabberboard", OXL::CameraTempSelector_Framegrabberboard)
      .value("CameraTempSelector_Sensor", OXL::CameraTempSelector_Sensor)
      .value("CameraTempSelector_SensorBoard", OXL::CameraTempSelector_SensorBoard)
      .export_values();

  py::enum_<OXL::ProjectorColor>(m, "ProjectorColor")
      .value("ProjectorColor_None", OXL::ProjectorColor_None)
      .value("ProjectorColor_Red", OXL::ProjectorColor_Red)
      .value("ProjectorColor_Green", OXL::ProjectorColor_Green)
      .value("ProjectorColor_Blue", OXL::ProjectorColor_Blue)
      .value("ProjectorColor_White", OXL::ProjectorColor_White)
      .export_values();

  // Its colours are separate from those of ProjectorColor: a parameter of one type refuses a
  // member of the other with TypeError, even when the numbers agree.
  py::enum_<OXL::BalanceSelector>(m, "BalanceSelector")
      .value("BalanceSelector_None", OXL::BalanceSelector_None)
      .value("BalanceSelector_Red", OXL::BalanceSelector_Red)
      .value("BalanceSelector_Green", OXL::BalanceSelector_Green)
      .value("BalanceSelector_Blue", OXL::BalanceSelector_Blue)
      .export_values();

  // Device.SetNetworkConfig takes this type, and GetNetworkConfig returns it first in its tuple.
  // DHCP is also the start value there, so it is what Python sees if the library call writes no
  // type.
  py::enum_<OXL::NetworkType>(m, "NetworkType")
      .value("NetworkType_DHCP", OXL::NetworkType_DHCP)
      .value("NetworkType_STATIC", OXL::NetworkType_STATIC)
      .export_values();

  py::enum_<OXL::NetworkDevice>(m, "NetworkDevice")
      .value("NetworkDevice_LightMachine", OXL::NetworkDevice_LightMachine)
      .value("NetworkDevice_LeftCamera", OXL::NetworkDevice_LeftCamera)
      .value("NetworkDevice_RightCamera", OXL::NetworkDevice_RightCamera)
      .value("NetworkDevice_ExtraCamera", OXL::NetworkDevice_ExtraCamera)
      .export_values();

  using X1Coordinate = OXL::X1::CustomTransformOptions::CoordinateSelect;
  // CoordinateSelect_Disabled and CoordinateSelect_CaliBoard are exported here and then replaced
  // by the X2 members below. X1 code must therefore write
  // X1CustomTransformCoordinate.CoordinateSelect_Disabled; the bare module name gives an X2 value,
  // which a parameter of the X1 type refuses.
  py::enum_<X1Coordinate>(m, "X1CustomTransformCoordinate")
      .value("CoordinateSelect_Disabled", X1Coordinate::CoordinateSelect_Disabled)
      .value("CoordinateSelect_Camera", X1Coordinate::CoordinateSelect_Camera)
      .value("CoordinateSelect_CaliBoard", X1Coordinate::CoordinateSelect_CaliBoard)
      .export_values();

  using X2Coordinate = OXL::X2::CustomTransformOptions::CoordinateSelect;
  py::enum_<X2Coordinate>(m, "X2CustomTransformCoordinate")
      .value("CoordinateSelect_Disabled", X2Coordinate::CoordinateSelect_Disabled)
      .value("CoordinateSelect_CameraLeft", X2Coordinate::CoordinateSelect_CameraLeft)
      .value("CoordinateSelect_CameraRight", X2Coordinate::CoordinateSelect_CameraRight)
      .value("CoordinateSelect_CaliBoard", X2Coordinate::CoordinateSelect_CaliBoard)
      .value("CoordinateSelect_CameraExtra", X2Coordinate::CoordinateSelect_CameraExtra)
      .export_values();
}

// These run before RegisterDiscovery so that the signature text of SystemListDevices shows the
// Python name of its argument type instead of the C++ one.
void RegisterDiscoveryEnums(py::module_& m) {
  // No conversion from int is registered, so a bare number passed to SystemListDevices raises
  // TypeError; wrap it in SystemListDeviceTypeEnum(...) first.
  py::enum_<OXL::SystemListDeviceType::Enum>(m, "SystemListDeviceTypeEnum")
      .value("USB", OXL::SystemListDeviceType::USB)
      .value("GigE", OXL::SystemListDeviceType::GigE)
      .value("All", OXL::SystemListDeviceType::All)
      .export_values();

  py::enum_<OXL::PointMapUnit::Enum>(m, "PointMapUnitEnum")
      .value("Meter", OXL::PointMapUnit::Meter)
      .value("Millimeter", OXL::PointMapUnit::Millimeter)
      .export_values();
}

void RegisterImageEnums(py::module_& m) {
  // `None` is a Python keyword, so `ImageTypeEnum.None` is a syntax error; use
  // getattr(ImageTypeEnum, "None") or the `__members__` dictionary. ToolsDetectArray picks Mono8
  // for two dimensions or one channel and BGR8 for three channels, so it never treats an array as
  // RGB8.
  py::enum_<OXL::ImageType::Enum>(m, "ImageTypeEnum")
      .value("None", OXL::ImageType::None)
      .value("Mono8", OXL::ImageType::Mono8)
      .value("RGB8", OXL::ImageType::RGB8)
      .value("BGR8", OXL::ImageType::BGR8)
      .export_values();

  // The cover states stay inside their class.
  py::enum_<OXL::ProtectiveCoverStatus>(m, "ProtectiveCoverStatus")
      .value("ProtectiveCoverStatus_Unknown", OXL::ProtectiveCoverStatus_Unknown)
      .value("ProtectiveCoverStatus_Closed", OXL::ProtectiveCoverStatus_Closed)
      .value("ProtectiveCoverStatus_Closing", OXL::ProtectiveCoverStatus_Closing)
      .value("ProtectiveCoverStatus_Open", OXL::ProtectiveCoverStatus_Open)
      .value("ProtectiveCoverStatus_Opening", OXL::ProtectiveCoverStatus_Opening);
}

// In the fixed registration order this follows RegisterImageEnums, so the module attribute "None"
// ends up as the PointMapTypeEnum member. The image type's own member stays reachable through its
// class.
void RegisterPointMapEnum(py::module_& m) {
  py::enum_<OXL::PointMapType::Enum>(m, "PointMapTypeEnum")
      .value("None", OXL::PointMapType::None)
      .value("PointsOnly", OXL::PointMapType::PointsOnly)
      .value("PointsNormals", OXL::PointMapType::PointsNormals)
      .export_values();
}

void RegisterCaptureEnums(py::module_& m) {
  // Members have no ordering operators: `SmoothnessLevel_Strong > SmoothnessLevel_Weak` raises
  // TypeError, so compare int() values if the order matters.
  py::enum_<OXL::SmoothnessLevel>(m, "SmoothnessLevel")
      .value("SmoothnessLevel_Off", OXL::SmoothnessLevel_Off)
      .value("SmoothnessLevel_Weak", OXL::SmoothnessLevel_Weak)
      .value("SmoothnessLevel_Normal", OXL::SmoothnessLevel_Normal)
      .value("SmoothnessLevel_Strong", OXL::SmoothnessLevel_Strong)
      .export_values();

  // Members cannot be combined with `|`, since the enumeration is not declared arithmetic; a
  // caller who needs bit operations converts with int() first.
  py::enum_<OXL::CaptureMode>(m, "CaptureMode")
      .value("CaptureMode_Fast", OXL::CaptureMode_Fast)
      .value("CaptureMode_Normal", OXL::CaptureMode_Normal)
      .value("CaptureMode_Ultra", OXL::CaptureMode_Ultra)
      .value("CaptureMode_Robust", OXL::CaptureMode_Robust)
      .value("CaptureMode_AntiInterReflection", OXL::CaptureMode_AntiInterReflection)
      .value("CaptureMode_SwingLineScan", OXL::CaptureMode_SwingLineScan)
      .value("CaptureMode_FixedLineScan", OXL::CaptureMode_FixedLineScan)
      .value("CaptureMode_LineArrayShift", OXL::CaptureMode_LineArrayShift)
      .export_values();
}

}  // namespace pyoxl
