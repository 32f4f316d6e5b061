"""Python binding of the OXL structured-light 3D camera library (libOXL.so.1).

Type information for IDEs and type checkers; the module itself is native.
Conventions that hold everywhere:

- Failures of the library are results, never exceptions: ``False``, an int
  code, an invalid handle or an empty list. Ask ``GetLastError()`` and
  ``GetLastErrorMessage()`` from the same thread right after the call.
- Calls that report values through out-parameters return a status tuple:
  the call's own result first, then each out-value.
- Lengths are in millimetres. Invalid points and depths are NaN.
- Buffer views (``numpy.asarray(point_map)``) read the library's memory:
  the next capture overwrites it and ``Destroy``/``SystemShutdown`` frees it.
  Copy what you keep (``numpy.array(view, copy=True)``).
"""

from typing import ClassVar, overload

import numpy as np
import numpy.typing as npt

class _pybind11_type(type):
    """Metaclass of the module's classes (``pybind11_builtins.pybind11_type`` at run time)."""

# ---------------------------------------------------------------------------
# Version and last error
# ---------------------------------------------------------------------------

def GetVersion() -> str | None:
    """The library's version text."""

def GetLastError() -> int:
    """Code of the calling thread's most recent failure (0: none yet).

    Kept after later successful calls; see the guide for the table of codes.
    """

def GetLastErrorMessage() -> str:
    """Text of the calling thread's most recent failure."""

# ---------------------------------------------------------------------------
# Small records
# ---------------------------------------------------------------------------

class Size(metaclass=_pybind11_type):
    """An extent in pixels. ``cols``/``rows`` are the same storage as ``width``/``height``."""

    width: int
    height: int
    cols: int
    rows: int
    @overload
    def __init__(self) -> None:
        """0 by 0."""
    @overload
    def __init__(self, arg0: int, arg1: int, /) -> None:
        """Width, height."""

class ROI(metaclass=_pybind11_type):
    """A rectangular region of interest in camera pixels."""

    x: int
    y: int
    width: int
    height: int
    @overload
    def __init__(self) -> None:
        """All fields 0 (the whole image, for the capture options)."""
    @overload
    def __init__(self, arg0: int, arg1: int, arg2: int, arg3: int, /) -> None:
        """x, y, width, height."""

class ROIRange(metaclass=_pybind11_type):
    """Steps and limits that a region of interest must respect on a device."""

    x_step: int
    y_step: int
    width_step: int
    height_step: int
    width_min: int
    height_min: int
    width_max: int
    height_max: int
    def __init__(self) -> None: ...

# ---------------------------------------------------------------------------
# Enumerations (pybind11 enumerations: compare equal to ints, no bit arithmetic;
# combine bit flags with ``int(a) | int(b)`` and ``E(value)``)
# ---------------------------------------------------------------------------

class CameraID(metaclass=_pybind11_type):
    """Camera selector; single-bit values that combine into ``DeviceInfo.cameraid``."""

    CameraID_NONE: ClassVar[CameraID]  # 0
    CameraID_0: ClassVar[CameraID]  # 1
    CameraID_1: ClassVar[CameraID]  # 2
    CameraID_2: ClassVar[CameraID]  # 4
    CameraID_3: ClassVar[CameraID]  # 8
    CameraID_Left: ClassVar[CameraID]  # 1, alias of CameraID_0
    CameraID_Right: ClassVar[CameraID]  # 2, alias of CameraID_1
    CameraID_Both: ClassVar[CameraID]  # 3
    CameraID_Extra: ClassVar[CameraID]  # 4, alias of CameraID_2
    __members__: ClassVar[dict[str, CameraID]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str:
        """Name of the first member with this value, "???" for none."""
    @property
    def value(self) -> int: ...

class PortType(metaclass=_pybind11_type):
    """How a device is attached."""

    PortType_NONE: ClassVar[PortType]  # 0
    PortType_USB: ClassVar[PortType]  # 1
    PortType_GIGE: ClassVar[PortType]  # 2
    __members__: ClassVar[dict[str, PortType]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class CameraTempSelector(metaclass=_pybind11_type):
    """Which temperature sensor of a camera to read."""

    CameraTempSelector_Camera: ClassVar[CameraTempSelector]  # 0
    CameraTempSelector_CoreBoard: ClassVar[CameraTempSelector]  # 1
    CameraTempSelector_FpgaCore: ClassVar[CameraTempSelector]  # 2
    CameraTempSelector_Framegrabberboard: ClassVar[CameraTempSelector]  # 3
    CameraTempSelector_Sensor: ClassVar[CameraTempSelector]  # 4
    CameraTempSelector_SensorBoard: ClassVar[CameraTempSelector]  # 5
    __members__: ClassVar[dict[str, CameraTempSelector]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ProjectorColor(metaclass=_pybind11_type):
    """Projector colour; single-bit values that combine into ``DeviceInfo.support_color``."""

    ProjectorColor_None: ClassVar[ProjectorColor]  # 0
    ProjectorColor_Red: ClassVar[ProjectorColor]  # 1
    ProjectorColor_Green: ClassVar[ProjectorColor]  # 2
    ProjectorColor_Blue: ClassVar[ProjectorColor]  # 4
    ProjectorColor_White: ClassVar[ProjectorColor]  # 8
    __members__: ClassVar[dict[str, ProjectorColor]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class BalanceSelector(metaclass=_pybind11_type):
    """Colour channel of the white balance."""

    BalanceSelector_None: ClassVar[BalanceSelector]  # 0
    BalanceSelector_Red: ClassVar[BalanceSelector]  # 1
    BalanceSelector_Green: ClassVar[BalanceSelector]  # 2
    BalanceSelector_Blue: ClassVar[BalanceSelector]  # 3
    __members__: ClassVar[dict[str, BalanceSelector]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class NetworkType(metaclass=_pybind11_type):
    """Address assignment of a network-attached part."""

    NetworkType_DHCP: ClassVar[NetworkType]  # 0
    NetworkType_STATIC: ClassVar[NetworkType]  # 1
    __members__: ClassVar[dict[str, NetworkType]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class NetworkDevice(metaclass=_pybind11_type):
    """Network-attached part of a device."""

    NetworkDevice_LightMachine: ClassVar[NetworkDevice]  # 0
    NetworkDevice_LeftCamera: ClassVar[NetworkDevice]  # 1
    NetworkDevice_RightCamera: ClassVar[NetworkDevice]  # 2
    NetworkDevice_ExtraCamera: ClassVar[NetworkDevice]  # 3
    __members__: ClassVar[dict[str, NetworkDevice]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class X1CustomTransformCoordinate(metaclass=_pybind11_type):
    """Frame that an X1 user transform applies to."""

    CoordinateSelect_Disabled: ClassVar[X1CustomTransformCoordinate]  # 0
    CoordinateSelect_Camera: ClassVar[X1CustomTransformCoordinate]  # 1
    CoordinateSelect_CaliBoard: ClassVar[X1CustomTransformCoordinate]  # 2
    __members__: ClassVar[dict[str, X1CustomTransformCoordinate]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class X2CustomTransformCoordinate(metaclass=_pybind11_type):
    """Frame that an X2 user transform applies to."""

    CoordinateSelect_Disabled: ClassVar[X2CustomTransformCoordinate]  # 0
    CoordinateSelect_CameraLeft: ClassVar[X2CustomTransformCoordinate]  # 1
    CoordinateSelect_CameraRight: ClassVar[X2CustomTransformCoordinate]  # 2
    CoordinateSelect_CaliBoard: ClassVar[X2CustomTransformCoordinate]  # 3
    CoordinateSelect_CameraExtra: ClassVar[X2CustomTransformCoordinate]  # 4
    __members__: ClassVar[dict[str, X2CustomTransformCoordinate]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

# ---------------------------------------------------------------------------
# Devices
# ---------------------------------------------------------------------------

class DeviceInfo(metaclass=_pybind11_type):
    """What a device is and can do (read-only; from ``Device.GetDeviceInfo``)."""

    @property
    def name(self) -> str: ...
    @property
    def sn(self) -> str:
        """Serial number."""
    @property
    def factroydate(self) -> str:
        """Factory date (the field is spelt so)."""
    @property
    def port(self) -> str: ...
    @property
    def type(self) -> PortType: ...
    @property
    def cameraid(self) -> CameraID:
        """Cameras present: a bit set of ``CameraID_0``..``CameraID_3``."""
    @property
    def boardmodel(self) -> int: ...
    @property
    def support_x2(self) -> bool: ...
    @property
    def support_color(self) -> ProjectorColor:
        """Projector colours: a bit set of ``ProjectorColor`` values."""
    @property
    def workingdist_near_mm(self) -> int: ...
    @property
    def workingdist_far_mm(self) -> int: ...
    @property
    def support_x1(self) -> bool: ...
    @property
    def support_capture_mode(self) -> CaptureMode:
        """Capture modes: a bit set of ``CaptureMode`` values."""
    @property
    def support_protective_cover(self) -> bool: ...
    @property
    def support_extra(self) -> bool: ...

class Device(metaclass=_pybind11_type):
    """Handle of one device found by ``SystemListDevices`` or ``SystemFindDevice``."""

    @staticmethod
    def Destroy(arg0: Device, /) -> None:
        """End this handle (the device stays; list or find it again)."""
    def IsValid(self) -> bool: ...
    def Print(self) -> None:
        """Print a description of the device to standard output."""
    def GetDeviceInfo(self) -> tuple[bool, DeviceInfo]: ...
    def IsFirmwareMatch(self) -> bool: ...
    def SetNetworkConfig(
        self, arg0: NetworkDevice, arg1: NetworkType, arg2: str | None, arg3: str | None, arg4: str | None, /
    ) -> bool:
        """Part, type, address, netmask, gateway; True on success."""
    def GetNetworkConfig(self, arg0: NetworkDevice, /) -> tuple[NetworkType, bytes, bytes, bytes, int]:
        """(type, address, netmask, gateway, MTU); no success flag."""

class SystemListDeviceTypeEnum(metaclass=_pybind11_type):
    """Port types to list."""

    USB: ClassVar[SystemListDeviceTypeEnum]  # 1
    GigE: ClassVar[SystemListDeviceTypeEnum]  # 2
    All: ClassVar[SystemListDeviceTypeEnum]  # 3
    __members__: ClassVar[dict[str, SystemListDeviceTypeEnum]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class PointMapUnitEnum(metaclass=_pybind11_type):
    """Length unit of point-map files."""

    Meter: ClassVar[PointMapUnitEnum]  # 0
    Millimeter: ClassVar[PointMapUnitEnum]  # 1
    __members__: ClassVar[dict[str, PointMapUnitEnum]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

def SystemListDeviceTypeToString(arg0: SystemListDeviceTypeEnum, /) -> str | None: ...
def SystemListDevices(arg0: SystemListDeviceTypeEnum, /) -> tuple[int, list[Device]]:
    """(result, devices): result 0 on success; at most 16 handles are filled."""

class ImageTypeEnum(metaclass=_pybind11_type):
    """Pixel type of an image. The member ``None`` (0) is reached as
    ``ImageTypeEnum.__members__["None"]``."""

    Mono8: ClassVar[ImageTypeEnum]  # 1
    RGB8: ClassVar[ImageTypeEnum]  # 2
    BGR8: ClassVar[ImageTypeEnum]  # 3
    __members__: ClassVar[dict[str, ImageTypeEnum]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ProtectiveCoverStatus(metaclass=_pybind11_type):
    """State of the protective cover (members are not exported to the module)."""

    ProtectiveCoverStatus_Unknown: ClassVar[ProtectiveCoverStatus]  # 0
    ProtectiveCoverStatus_Closed: ClassVar[ProtectiveCoverStatus]  # 1
    ProtectiveCoverStatus_Closing: ClassVar[ProtectiveCoverStatus]  # 2
    ProtectiveCoverStatus_Open: ClassVar[ProtectiveCoverStatus]  # 3
    ProtectiveCoverStatus_Opening: ClassVar[ProtectiveCoverStatus]  # 4
    __members__: ClassVar[dict[str, ProtectiveCoverStatus]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

# ---------------------------------------------------------------------------
# Images and maps
# ---------------------------------------------------------------------------

def ImageTypeToString(arg0: ImageTypeEnum, /) -> str | None: ...
def ImageTypeGetPixelSize(arg0: ImageTypeEnum, /) -> int:
    """Bytes per pixel of the type."""
def ImageCreate(arg0: ImageTypeEnum, arg1: Size, /) -> Image:
    """A new image whose pixels the library allocates."""
def ImageDestroy(img: Image, no_reuse: bool = True) -> None:
    """Destroy the image"""

class Image(metaclass=_pybind11_type):
    """Handle of a library image. ``numpy.asarray(image)``: uint8, (height, width) for
    Mono8, (height, width, 3) for BGR8 and RGB8; a view of library memory."""

    def __init__(self) -> None:
        """An empty handle."""
    @staticmethod
    def CreateFromFile(arg0: str, /) -> Image:
        """Load an image file (PNG, TIFF, ...); check ``IsValid()``."""
    @staticmethod
    def Destroy(arg0: Image, /) -> None:
        """Free the image; every view of it becomes invalid."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def SaveImage(self, arg0: str, /) -> bool:
        """Write the image; the format follows the file extension."""
    def GetType(self) -> ImageTypeEnum: ...
    def Clone(self) -> Image:
        """An independent copy (destroy it when done)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

class DepthMap(metaclass=_pybind11_type):
    """Handle of a depth map: ``numpy.asarray(depth)`` is float64 (height, width), mm, NaN where invalid."""

    def __init__(self) -> None: ...
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def SaveDepthMap(self, arg0: str, arg1: bool, /) -> bool:
        """Write the depth map to a file."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

class ConfidenceMap(metaclass=_pybind11_type):
    """Handle of a confidence map: float64 (height, width)."""

    def __init__(self) -> None: ...
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class CorrespondMap(metaclass=_pybind11_type):
    """Handle of a two-camera correspondence map: float64 (height, width, 2)."""

    def __init__(self) -> None: ...
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class PointMapTypeEnum(metaclass=_pybind11_type):
    """Content of a point map. The member ``None`` (0) is reached as
    ``PointMapTypeEnum.__members__["None"]``."""

    PointsOnly: ClassVar[PointMapTypeEnum]  # 1
    PointsNormals: ClassVar[PointMapTypeEnum]  # 2
    __members__: ClassVar[dict[str, PointMapTypeEnum]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

def PointMapTypeToString(arg0: PointMapTypeEnum, /) -> str | None: ...
def PointMapCreate(arg0: PointMapTypeEnum, arg1: Size, /) -> PointMap:
    """A new point map whose memory the library allocates."""
def PointMapDestroy(arg0: PointMap, /) -> None:
    """Free the point map; every view of it becomes invalid."""

class PointMap(metaclass=_pybind11_type):
    """Handle of an organised point cloud: ``numpy.asarray(points)`` is float64
    (height, width, 3), x y z in mm, NaN where invalid; a view of library memory."""

    def __init__(self) -> None:
        """An empty handle."""
    @staticmethod
    def CreateFromFile(arg0: str, arg1: Size, arg2: PointMapUnitEnum, /) -> PointMap:
        """Load a point-map file; ``arg2`` is the unit the file is written in."""
    @staticmethod
    def Destroy(arg0: PointMap, /) -> None:
        """Free the point map; every view of it becomes invalid."""
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def Clone(self) -> PointMap:
        """An independent copy (destroy it when done)."""
    def GetNormalDataPtr(self) -> NormalData:
        """The normals (``IsValid()`` false when the capture computed none)."""
    def Save(self, filename: str, unit: PointMapUnitEnum = ..., isBinary: bool = True) -> bool:
        """Write the points (unit defaults to ``Millimeter``); format from the extension."""
    def SaveWithImage(
        self, filename: str, image: Image, unit: PointMapUnitEnum = ..., isBinary: bool = True
    ) -> bool:
        """Write the points coloured by ``image``."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

class NormalData(metaclass=_pybind11_type):
    """Snapshot of a point map's normals: float64 (height, width, 3) unit vectors.
    Valid only while that point map's data is."""

    def __init__(self) -> None: ...
    def IsValid(self) -> bool: ...
    def GetSize(self) -> Size: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

# ---------------------------------------------------------------------------
# System
# ---------------------------------------------------------------------------

def SystemInit() -> bool:
    """Initialize system."""

def SystemIsInited() -> bool:
    """System Is Inited?"""

def SystemShutdown() -> None:
    """Shut down the system."""

def SystemFindDevice(serialNumber: str | None) -> Device:
    """Find the device with serial number."""

# ---------------------------------------------------------------------------
# One-camera unit X1
# ---------------------------------------------------------------------------

class X1_CaptureOptions(metaclass=_pybind11_type):
    """Capture settings of a one-camera unit (lengths in mm, exposure times in ms)."""

    calc_normal: bool
    calc_normal_radius: int
    light_contrast_threshold: int
    transform_to_camera: bool
    filter_range: int
    use_auto_noise_removal: bool
    noise_removal_distance: float
    noise_removal_point_number: int
    phase_filter_range: int
    projector_brightness: int
    exposure_time_2d: int
    exposure_time_3d: int
    gain_2d: float
    gain_3d: float
    gamma_2d: float
    gamma_3d: float
    hdr_exposure_times: int
    use_projector_capturing_2d_image: bool
    smoothness: SmoothnessLevel
    downsample_distance: float
    scan_times: int
    truncate_z_min: float
    truncate_z_max: float
    use_auto_bilateral_filter: bool
    bilateral_filter_kernal_size: int
    bilateral_filter_depth_sigma: float
    bilateral_filter_space_sigma: float
    reflection_filter_threshold: int
    smooth_sigma: float
    enable_2d_in_capture: bool
    capture_mode: CaptureMode
    confidence_threshold: float
    roi: ROI
    def __init__(self) -> None: ...
    def GetHDRExposureTimeContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""
    def SetHDRExposureTimeContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 3..100; False (unchanged) otherwise."""
    def GetHDRGainContent(self, arg0: int, /) -> float:
        """Entry 0..2, or -1.0 for a bad index."""
    def SetHDRGainContent(self, arg0: int, arg1: float, /) -> bool:
        """Entry 0..2 to 0.0..20.0; False (unchanged) otherwise."""
    def GetHDRScanTimesContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""
    def SetHDRScanTimesContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 2..4; False (unchanged) otherwise."""
    def GetHDRProjectorBrightnessContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""
    def SetHDRProjectorBrightnessContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 1..240; False (unchanged) otherwise."""

class X1_CustomTransformOptions(metaclass=_pybind11_type):
    """A user transform (4x4, row-major) applied to X1 point maps."""

    coordinate_select: X1CustomTransformCoordinate
    def __init__(self) -> None: ...
    def SetTransform(self, arg0: npt.ArrayLike, /) -> None:
        """Store 16 values (a 4x4 array or a flat 16), row-major."""

class SmoothnessLevel(metaclass=_pybind11_type):
    """Strength of the smoothing filter."""

    SmoothnessLevel_Off: ClassVar[SmoothnessLevel]  # 0
    SmoothnessLevel_Weak: ClassVar[SmoothnessLevel]  # 1
    SmoothnessLevel_Normal: ClassVar[SmoothnessLevel]  # 2
    SmoothnessLevel_Strong: ClassVar[SmoothnessLevel]  # 3
    __members__: ClassVar[dict[str, SmoothnessLevel]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class CaptureMode(metaclass=_pybind11_type):
    """Capture mode; single-bit values that combine into ``DeviceInfo.support_capture_mode``."""

    CaptureMode_Fast: ClassVar[CaptureMode]  # 1
    CaptureMode_Normal: ClassVar[CaptureMode]  # 2
    CaptureMode_Ultra: ClassVar[CaptureMode]  # 4
    CaptureMode_Robust: ClassVar[CaptureMode]  # 8
    CaptureMode_AntiInterReflection: ClassVar[CaptureMode]  # 16
    CaptureMode_SwingLineScan: ClassVar[CaptureMode]  # 32
    CaptureMode_FixedLineScan: ClassVar[CaptureMode]  # 64
    CaptureMode_LineArrayShift: ClassVar[CaptureMode]  # 128
    __members__: ClassVar[dict[str, CaptureMode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class X1(metaclass=_pybind11_type):
    """A device driven as a one-camera unit (projector and one camera)."""

    def __init__(self) -> None:
        """An empty handle; use ``X1.Create``."""
    @staticmethod
    def Create(device: Device, camid: CameraID = ...) -> X1:
        """Make a unit of ``device``'s camera ``camid`` (default ``CameraID_Left``); check ``IsValid()``."""
    @staticmethod
    def Destroy(arg0: X1, /) -> None:
        """End the unit; its images and maps are freed with it."""
    def Open(self) -> bool: ...
    def IsOpen(self) -> bool: ...
    def Close(self) -> None: ...
    def IsValid(self) -> bool: ...
    def IsPhysicallyConnected(self) -> bool: ...
    @overload
    def Capture(self, arg0: X1_CaptureOptions, /) -> bool:
        """3D capture with these options."""
    @overload
    def Capture(self) -> bool:
        """3D capture with the options stored in the device."""
    def Capture2D(self, opts: X1_CaptureOptions = ...) -> bool:
        """2D capture only."""
    def SetBandwidth(self, arg0: float, /) -> bool: ...
    def SetCustomTransformation(self, arg0: X1_CustomTransformOptions, /) -> bool: ...
    def GetCustomTransformation(self) -> tuple[bool, X1_CustomTransformOptions]: ...
    def GetCameraResolution(self) -> tuple[bool, Size]: ...
    def GetProjectorTemperature(self) -> tuple[bool, float]:
        """(ok, degrees Celsius)."""
    def GetImage(self) -> Image:
        """The 2D image of the last capture (library memory, overwritten by the next)."""
    def GetExposureTimeRange(self) -> tuple[bool, int, int]:
        """(ok, minimum, maximum) in ms."""
    def GetGainRange(self) -> tuple[bool, float, float]:
        """(ok, minimum, maximum)."""
    def GetGammaRange(self) -> tuple[bool, float, float]:
        """(ok, minimum, maximum)."""
    def GetCameraTemperature(self, arg0: CameraTempSelector, /) -> tuple[bool, float]:
        """(ok, degrees Celsius)."""
    def GetDepthMap(self) -> DepthMap:
        """The depth map of the last capture (z of the points in mm, NaN where invalid)."""
    def GetPointMap(self) -> PointMap:
        """The point map of the last capture (mm, NaN where invalid)."""
    def GetConfidenceMap(self) -> ConfidenceMap: ...
    def SaveEncodedImagesData(self, arg0: str, /) -> bool:
        """Write the raw pattern images of the last capture to a file."""
    def SetBalanceRatio(self, arg0: BalanceSelector, arg1: float, /) -> bool: ...
    def GetBalanceRatio(self, arg0: BalanceSelector, /) -> tuple[bool, float]: ...
    def GetBalanceRange(self, arg0: BalanceSelector, /) -> tuple[bool, float, float]: ...
    def AutoWhiteBalance(self, arg0: int, arg1: X1_CaptureOptions, arg2: ROI, /) -> bool: ...
    def GetExtrinsicMatrix(self) -> tuple[bool, list[float]]:
        """(ok, 16 values of a row-major 4x4 matrix: camera from projector, mm)."""
    def GetIntrinsicParameters(self) -> tuple[bool, list[float], list[float]]:
        """(ok, 3x3 camera matrix row-major [fx 0 cx 0 fy cy 0 0 1], distortion [k1 k2 p1 p2 k3])."""
    def SaveCaptureOptionParameters(self, arg0: X1_CaptureOptions, /) -> bool:
        """Store options in the device (used by ``Capture()`` without options)."""
    def LoadCaptureOptionParameters(self) -> tuple[bool, X1_CaptureOptions]:
        """The options stored in the device."""
    def GetAutoCaptureSetting(self, opts: X1_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X1_CaptureOptions]:
        """The library's proposal for exposure and brightness, based on ``opts``."""
    def GetAutoHdrCaptureSetting(
        self, opts: X1_CaptureOptions = ..., roi: ROI = ...
    ) -> tuple[bool, X1_CaptureOptions]:
        """The library's HDR proposal, based on ``opts``."""
    def GetAutoNoiseRemovalSetting(self, arg0: X1_CaptureOptions, /) -> tuple[bool, X1_CaptureOptions]: ...
    def LoadSettingFromFile(self, arg0: str, /) -> bool:
        """Read a settings file into the device's stored options."""
    def SaveSettingToFile(self, arg0: str, /) -> bool:
        """Write the device's stored options to a settings file."""
    def CheckRoi(self, arg0: ROI, /) -> bool: ...
    def AutoAdjustRoi(self, arg0: ROI, /) -> ROI: ...
    def GetRoiRange(self) -> tuple[bool, ROIRange]: ...
    def OpenProtectiveCover(self) -> bool: ...
    def CloseProtectiveCover(self) -> bool: ...
    def ResetProtectiveCover(self) -> bool: ...
    def OpenProtectiveCoverAsync(self) -> bool: ...
    def CloseProtectiveCoverAsync(self) -> bool: ...
    def GetProtectiveCoverStatus(self) -> tuple[bool, ProtectiveCoverStatus]: ...

# ---------------------------------------------------------------------------
# Two-camera unit X2
# ---------------------------------------------------------------------------

class X2_CaptureOptions(metaclass=_pybind11_type):
    """Capture settings of a two-camera unit (lengths in mm, exposure times in ms)."""

    transform_to_camera: CameraID
    projector_brightness: int
    calc_normal: bool
    calc_normal_radius: int
    light_contrast_threshold: int
    edge_noise_reduction_threshold: int
    use_auto_noise_removal: bool
    noise_removal_distance: float
    noise_removal_point_number: int
    exposure_time_2d: int
    exposure_time_3d: int
    gain_2d: float
    gain_3d: float
    hdr_exposure_times: int
    use_projector_capturing_2d_image: bool
    correspond2d: bool
    smoothness: SmoothnessLevel
    downsample_distance: float
    scan_times: int
    use_auto_bilateral_filter: bool
    bilateral_filter_kernal_size: int
    bilateral_filter_depth_sigma: float
    bilateral_filter_space_sigma: float
    line_scanner_scan_time_ms: int
    line_scanner_exposure_time_us: int
    line_scanner_min_distance: int
    line_scanner_max_distance: int
    line_scanner_laser_position: int
    line_scanner_brightness_threshold: int
    reflection_filter_threshold: int
    smooth_sigma: float
    roi: ROI
    enable_2d_in_capture: bool
    pointcloud_completion: bool
    gamma_2d: float
    gamma_3d: float
    projector_color: ProjectorColor
    capture_mode: CaptureMode
    confidence_threshold: float
    def __init__(self) -> None: ...
    def GetHDRExposureTimeContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""
    def SetHDRExposureTimeContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 3..100; False (unchanged) otherwise."""
    def GetHDRGainContent(self, arg0: int, /) -> float:
        """Entry 0..2, or -1.0 for a bad index."""
    def SetHDRGainContent(self, arg0: int, arg1: float, /) -> bool:
        """Entry 0..2 to 0.0..20.0; False (unchanged) otherwise."""
    def GetHDRProjectorBrightnessContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""
    def SetHDRProjectorBrightnessContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 1..240; False (unchanged) otherwise."""
    def SetHDRScanTimesContent(self, arg0: int, arg1: int, /) -> bool:
        """Entry 0..2 to 1..8; False (unchanged) otherwise."""
    def GetHDRScanTimesContent(self, arg0: int, /) -> int:
        """Entry 0..2, or -1 for a bad index."""

class X2_CustomTransformOptions(metaclass=_pybind11_type):
    """A user transform (4x4, row-major) applied to X2 point maps."""

    coordinate_select: X2CustomTransformCoordinate
    def __init__(self) -> None: ...
    def SetTransform(self, arg0: npt.ArrayLike, /) -> None:
        """Store 16 values (a 4x4 array or a flat 16), row-major."""

class X2(metaclass=_pybind11_type):
    """A device driven as a two-camera unit (projector, left and right cameras)."""

    def __init__(self) -> None:
        """An empty handle; use ``X2.Create``."""
    @staticmethod
    def Create(device: Device) -> X2:
        """Make a two-camera unit of ``device``; check ``IsValid()``."""
    @staticmethod
    def Destroy(arg0: X2, /) -> None:
        """End the unit; its images and maps are freed with it."""
    def Open(self) -> bool: ...
    def IsOpen(self) -> bool: ...
    def Close(self) -> None: ...
    def IsValid(self) -> bool: ...
    def IsPhysicallyConnected(self) -> bool: ...
    @overload
    def Capture(self, arg0: X2_CaptureOptions, /) -> bool:
        """3D capture with these options."""
    @overload
    def Capture(self) -> bool:
        """3D capture with the options stored in the device."""
    @overload
    def StartFixedLineScan(self, arg0: X2_CaptureOptions, /) -> bool: ...
    @overload
    def StartFixedLineScan(self) -> bool: ...
    @overload
    def GetFixedLineScanPointMap(self) -> PointMap:
        """The point map of the running line scan."""
    @overload
    def GetFixedLineScanPointMap(self, arg0: PointMap, /) -> bool:
        """Fill the given point map with the running line scan's points."""
    def StopFixedLineScan(self) -> bool: ...
    def Capture2D(self, cid: CameraID, opts: X2_CaptureOptions = ...) -> bool:
        """2D capture with camera ``cid`` (``opts`` defaults to a default record)."""
    def SetBandwidth(self, arg0: float, /) -> bool: ...
    def SetCustomTransformation(self, arg0: X2_CustomTransformOptions, /) -> bool: ...
    def GetCustomTransformation(self) -> tuple[bool, X2_CustomTransformOptions]: ...
    def GetCameraResolution(self) -> tuple[bool, Size]: ...
    def GetProjectorTemperature(self) -> tuple[bool, float]:
        """(ok, degrees Celsius)."""
    def GetImage(self, arg0: CameraID, /) -> Image:
        """The 2D image of camera ``arg0`` from the last capture."""
    def GetPointMap(self) -> PointMap:
        """The point map of the last capture (mm, NaN where invalid)."""
    def GetConfidenceMap(self) -> ConfidenceMap: ...
    def GetCorrespondMap(self) -> CorrespondMap: ...
    def SaveEncodedImagesData(self, arg0: str, /) -> bool: ...
    def GetDepthMap(self) -> DepthMap: ...
    def AutoWhiteBalance(self, arg0: int, arg1: X2_CaptureOptions, arg2: ROI, /) -> bool: ...
    def GetExtrinsicMatrix(self, arg0: CameraID, /) -> tuple[bool, list[float]]:
        """(ok, 16 values of a row-major 4x4 matrix: camera ``arg0`` from the left camera, mm)."""
    def GetIntrinsicParameters(self, arg0: CameraID, /) -> tuple[bool, list[float], list[float]]:
        """(ok, 3x3 camera matrix row-major, distortion [k1 k2 p1 p2 k3]) of camera ``arg0``."""
    def GetExposureTimeRange(self) -> tuple[bool, int, int]: ...
    def GetGainRange(self) -> tuple[bool, float, float]: ...
    def GetGammaRange(self) -> tuple[bool, float, float]: ...
    def GetCameraTemperature(self, arg0: CameraID, arg1: CameraTempSelector, /) -> tuple[bool, float]: ...
    def SaveCaptureOptionParameters(self, arg0: X2_CaptureOptions, /) -> bool:
        """Store options in the device (used by ``Capture()`` without options)."""
    def LoadCaptureOptionParameters(self) -> tuple[bool, X2_CaptureOptions]: ...
    def GetAutoCaptureSetting(self, opts: X2_CaptureOptions = ..., roi: ROI = ...) -> tuple[bool, X2_CaptureOptions]: ...
    def GetAutoHdrCaptureSetting(
        self, opts: X2_CaptureOptions = ..., roi: ROI = ...
    ) -> tuple[bool, X2_CaptureOptions]: ...
    def GetAutoNoiseRemovalSetting(self, arg0: X2_CaptureOptions, /) -> tuple[bool, X2_CaptureOptions]: ...
    def LoadSettingFromFile(self, arg0: str, /) -> bool: ...
    def SaveSettingToFile(self, arg0: str, /) -> bool: ...
    def CheckRoi(self, arg0: ROI, /) -> bool: ...
    def AutoAdjustRoi(self, arg0: ROI, /) -> ROI: ...
    def GetRoiRange(self) -> tuple[bool, ROIRange]: ...
    def OpenProtectiveCover(self) -> bool: ...
    def CloseProtectiveCover(self) -> bool: ...
    def ResetProtectiveCover(self) -> bool: ...
    def OpenProtectiveCoverAsync(self) -> bool: ...
    def CloseProtectiveCoverAsync(self) -> bool: ...
    def GetProtectiveCoverStatus(self) -> tuple[bool, ProtectiveCoverStatus]: ...

# ---------------------------------------------------------------------------
# Calibration and measurement tools
# ---------------------------------------------------------------------------

class Compensator_FixedMarkers(metaclass=_pybind11_type):
    """Fixed-marker compensation; the library object ends with this Python object."""

    def __init__(self) -> None: ...
    def Initialize(self, arg0: PointMap, arg1: Image, arg2: int, /) -> int: ...
    def Update(self, arg0: PointMap, arg1: Image, /) -> tuple[bool, float]: ...
    def Apply(self, arg0: PointMap, /) -> tuple[bool, PointMap]: ...

def GetExternalCameraExtrinsicMatrix(
    arg0: Image,
    arg1: PointMap,
    arg2: npt.ArrayLike,
    arg3: Image,
    arg4: PointMap,
    arg5: npt.ArrayLike,
    arg6: Image,
    arg7: PointMap,
    arg8: npt.ArrayLike,
    arg9: int,
    arg10: int,
    arg11: list[float],
    arg12: list[float],
    /,
) -> tuple[bool, list[float], float]:
    """Three views (the 3D camera's image and point map of a marker board, and the
    external camera's grey image of it as height x width uint8), the external
    camera's width and height, camera matrix (9) and distortion (5); returns
    (ok, the 4x4 row-major matrix from 3D-camera into external-camera
    coordinates, RMS reprojection error in pixels)."""

def GetExternalCameraPointMap(
    arg0: PointMap, arg1: int, arg2: int, arg3: list[float], arg4: list[float], arg5: list[float], /
) -> PointMap:
    """The surface points the external camera (width, height, camera matrix,
    distortion, extrinsic matrix) sees, in its frame; NaN where it sees none."""

class CodedCircleMarkerType(metaclass=_pybind11_type):
    """Geometry of the coded circle markers to look for."""

    N: int
    r1_to_r0_ratio: float
    r2_to_r0_ratio: float
    def __init__(self) -> None: ...

class CodedCircleMarker(metaclass=_pybind11_type):
    """One detected marker: centre (x, y) in pixels and its code."""

    x: float
    y: float
    code: int
    def __init__(self) -> None: ...

@overload
def DetectCodedCircleMarker(arg0: Image, arg1: CodedCircleMarkerType, /) -> list[CodedCircleMarker]:
    """Markers found in an image."""

@overload
def DetectCodedCircleMarker(arg0: npt.ArrayLike, arg1: CodedCircleMarkerType, /) -> list[CodedCircleMarker]:
    """Markers found in a uint8 array (height, width) or (height, width, 3)."""

def GetTwoCameraTransformByCodedCircleMarker(
    arg0: PointMap, arg1: Image, arg2: PointMap, arg3: Image, arg4: CodedCircleMarkerType, /
) -> tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(result, 3x3 matrix, 3-vector): the transform between the two cameras, in the
    form that ``TransformPointCloud`` takes."""

def TransformPointCloud(arg0: npt.ArrayLike, arg1: npt.ArrayLike, arg2: PointMap, /) -> None:
    """Apply rotation (9 values) and translation (3 values) to the point map in place."""

@overload
def TestAccuracy(
    arg0: Image, arg1: PointMap, arg2: int, arg3: int, arg4: float, /
) -> tuple[int, list[float], list[float], float, float]:
    """Board of rows x cols features at a spacing in mm, without intrinsics; returns
    (result, 2D features, 3D features, mean and maximum error in mm)."""

@overload
def TestAccuracy(
    arg0: Image, arg1: PointMap, arg2: list[float], arg3: list[float], arg4: int, arg5: int, arg6: float, /
) -> tuple[int, list[float], list[float], float, float]:
    """The same with the camera matrix (9) and distortion (5)."""

# ---------------------------------------------------------------------------
# Enumeration members exported to the module (a later export replaces an
# earlier one of the same name). The exported ``None`` is PointMapTypeEnum's
# and is reached with getattr(PyOXL, "None").
# ---------------------------------------------------------------------------

CameraID_NONE: CameraID
CameraID_0: CameraID
CameraID_1: CameraID
CameraID_2: CameraID
CameraID_3: CameraID
CameraID_Left: CameraID
CameraID_Right: CameraID
CameraID_Both: CameraID
CameraID_Extra: CameraID
PortType_NONE: PortType
PortType_USB: PortType
PortType_GIGE: PortType
CameraTempSelector_Camera: CameraTempSelector
CameraTempSelector_CoreBoard: CameraTempSelector
CameraTempSelector_FpgaCore: CameraTempSelector
CameraTempSelector_Framegrabberboard: CameraTempSelector
CameraTempSelector_Sensor: CameraTempSelector
CameraTempSelector_SensorBoard: CameraTempSelector
ProjectorColor_None: ProjectorColor
ProjectorColor_Red: ProjectorColor
ProjectorColor_Green: ProjectorColor
ProjectorColor_Blue: ProjectorColor
ProjectorColor_White: ProjectorColor
BalanceSelector_None: BalanceSelector
BalanceSelector_Red: BalanceSelector
BalanceSelector_Green: BalanceSelector
BalanceSelector_Blue: BalanceSelector
NetworkType_DHCP: NetworkType
NetworkType_STATIC: NetworkType
NetworkDevice_LightMachine: NetworkDevice
NetworkDevice_LeftCamera: NetworkDevice
NetworkDevice_RightCamera: NetworkDevice
NetworkDevice_ExtraCamera: NetworkDevice
CoordinateSelect_Camera: X1CustomTransformCoordinate
CoordinateSelect_Disabled: X2CustomTransformCoordinate
CoordinateSelect_CameraLeft: X2CustomTransformCoordinate
CoordinateSelect_CameraRight: X2CustomTransformCoordinate
CoordinateSelect_CaliBoard: X2CustomTransformCoordinate
CoordinateSelect_CameraExtra: X2CustomTransformCoordinate
USB: SystemListDeviceTypeEnum
GigE: SystemListDeviceTypeEnum
All: SystemListDeviceTypeEnum
Meter: PointMapUnitEnum
Millimeter: PointMapUnitEnum
Mono8: ImageTypeEnum
RGB8: ImageTypeEnum
BGR8: ImageTypeEnum
PointsOnly: PointMapTypeEnum
PointsNormals: PointMapTypeEnum
SmoothnessLevel_Off: SmoothnessLevel
SmoothnessLevel_Weak: SmoothnessLevel
SmoothnessLevel_Normal: SmoothnessLevel
SmoothnessLevel_Strong: SmoothnessLevel
CaptureMode_Fast: CaptureMode
CaptureMode_Normal: CaptureMode
CaptureMode_Ultra: CaptureMode
CaptureMode_Robust: CaptureMode
CaptureMode_AntiInterReflection: CaptureMode
CaptureMode_SwingLineScan: CaptureMode
CaptureMode_FixedLineScan: CaptureMode
CaptureMode_LineArrayShift: CaptureMode
