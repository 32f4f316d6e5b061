"""The two-camera unit X2: what each binding hands the library and what it
returns, through the library's test interface (journal and scripted
results). Behaviour on the virtual device is in test_x2_device.py."""
import functools
import re
import threading
import time

import numpy as np
import pytest

import PyOXL
from PyOXL import X2, X2_CaptureOptions, X2_CustomTransformOptions

F32 = lambda v: float(np.float32(v))  # noqa: E731  (a Python float as the library's float holds it)
LEFT, RIGHT = PyOXL.CameraID_Left, PyOXL.CameraID_Right

PLAIN_FIELDS = [
    "projector_brightness", "calc_normal", "calc_normal_radius", "light_contrast_threshold",
    "edge_noise_reduction_threshold", "exposure_time_2d", "exposure_time_3d", "gain_2d", "gain_3d",
    "hdr_exposure_times", "gamma_2d", "gamma_3d", "use_projector_capturing_2d_image", "use_auto_noise_removal",
    "noise_removal_distance", "noise_removal_point_number", "downsample_distance", "confidence_threshold",
    "scan_times", "bilateral_filter_kernal_size", "bilateral_filter_depth_sigma", "bilateral_filter_space_sigma",
    "line_scanner_scan_time_ms", "line_scanner_exposure_time_us", "line_scanner_min_distance",
    "line_scanner_max_distance", "correspond2d", "line_scanner_laser_position", "use_auto_bilateral_filter",
    "reflection_filter_threshold", "smooth_sigma", "enable_2d_in_capture", "pointcloud_completion",
    "line_scanner_brightness_threshold",
]
ENUM_FIELDS = ["transform_to_camera", "projector_color", "smoothness", "capture_mode"]
HDR_ARRAYS = {
    "hdr_exposure_time_content": "GetHDRExposureTimeContent",
    "hdr_gain_content": "GetHDRGainContent",
    "hdr_projector_brightness_content": "GetHDRProjectorBrightnessContent",
    "hdr_scan_times_content": "GetHDRScanTimesContent",
}
ZERO_ROI = {"x": 0, "y": 0, "width": 0, "height": 0}


def record(o):
    """Every field of an X2_CaptureOptions, as the library's journal writes a record."""
    fields = {name: getattr(o, name) for name in PLAIN_FIELDS}
    fields.update({name: int(getattr(o, name)) for name in ENUM_FIELDS})
    fields["roi"] = {"x": o.roi.x, "y": o.roi.y, "width": o.roi.width, "height": o.roi.height}
    for name, getter in HDR_ARRAYS.items():
        fields[name] = [getattr(o, getter)(i) for i in range(3)]
    return fields


@functools.cache
def default_record():
    return record(X2_CaptureOptions())


def varied_options():
    """A record with no field at its default."""
    o = X2_CaptureOptions()
    o.transform_to_camera, o.projector_color = RIGHT, PyOXL.ProjectorColor_Red
    o.smoothness, o.capture_mode = PyOXL.SmoothnessLevel_Weak, PyOXL.CaptureMode_Robust
    o.roi = PyOXL.ROI(8, 16, 640, 480)
    for name in PLAIN_FIELDS:
        value = getattr(o, name)
        setattr(o, name, (not value) if type(value) is bool else value + 1)
    for i in range(3):
        assert o.SetHDRExposureTimeContent(i, 30 + i) and o.SetHDRGainContent(i, 1.0 + i)
        assert o.SetHDRScanTimesContent(i, 2 + i) and o.SetHDRProjectorBrightnessContent(i, 100 + i)
    assert all(record(o)[k] != v for k, v in default_record().items())
    return o


def roi_fields(r):
    return (r.x, r.y, r.width, r.height)


@pytest.fixture
def unit(oxl):
    """An X2 wrapping the handle [5, 9], with the journal cleared."""
    oxl.script("X2::Create", result=[5, 9])
    x2 = X2.Create(PyOXL.SystemFindDevice("none"))
    oxl.reset()
    return x2


def only_call(oxl, call):
    """The args of the single journal entry, which must be `call`."""
    entries = oxl.journal()
    assert [e["call"] for e in entries] == [call]
    return entries[0]["args"]


X2_MEMBERS = [
    "__init__", "Create", "Destroy", "Open", "IsOpen", "Close", "IsValid", "IsPhysicallyConnected", "Capture",
    "StartFixedLineScan", "GetFixedLineScanPointMap", "StopFixedLineScan", "Capture2D", "SetBandwidth",
    "SetCustomTransformation", "GetCustomTransformation", "GetCameraResolution", "GetProjectorTemperature",
    "GetImage", "GetPointMap", "GetConfidenceMap", "GetCorrespondMap", "SaveEncodedImagesData", "GetDepthMap",
    "AutoWhiteBalance", "GetExtrinsicMatrix", "GetIntrinsicParameters", "GetExposureTimeRange", "GetGainRange",
    "GetGammaRange", "GetCameraTemperature", "SaveCaptureOptionParameters", "LoadCaptureOptionParameters",
    "GetAutoCaptureSetting", "GetAutoHdrCaptureSetting", "GetAutoNoiseRemovalSetting", "LoadSettingFromFile",
    "SaveSettingToFile", "CheckRoi", "AutoAdjustRoi", "GetRoiRange", "OpenProtectiveCover",
    "CloseProtectiveCover", "ResetProtectiveCover", "OpenProtectiveCoverAsync", "CloseProtectiveCoverAsync",
    "GetProtectiveCoverStatus",
]


class TestSurface:
    def test_members_in_registration_order(self):
        assert [n for n in X2.__dict__ if n == "__init__" or not n.startswith("_")] == X2_MEMBERS

    def test_module_order(self):
        names = list(PyOXL.__dict__)
        assert names.index("X1") < names.index("X2_CaptureOptions") < names.index("X2_CustomTransformOptions") \
            < names.index("X2")

    @pytest.mark.parametrize("method, overloads", [
        ("Capture", ["Capture(self: PyOXL.X2, arg0: PyOXL.X2_CaptureOptions) -> bool",
                     "Capture(self: PyOXL.X2) -> bool"]),
        ("StartFixedLineScan", ["StartFixedLineScan(self: PyOXL.X2, arg0: PyOXL.X2_CaptureOptions) -> bool",
                                "StartFixedLineScan(self: PyOXL.X2) -> bool"]),
        ("GetFixedLineScanPointMap", ["GetFixedLineScanPointMap(self: PyOXL.X2) -> PyOXL.PointMap",
                                      "GetFixedLineScanPointMap(self: PyOXL.X2, arg0: PyOXL.PointMap) -> bool"]),
        ("Capture2D", ["Capture2D(self: PyOXL.X2, cid: PyOXL.CameraID, opts: PyOXL.X2_CaptureOptions = ",
                       "Capture2D(self: PyOXL.X2, cid: PyOXL.CameraID) -> bool"]),
    ])
    def test_overload_order(self, method, overloads):
        listed = [line.split(". ", 1)[1] for line in getattr(X2, method).__doc__.splitlines() if line[:2] in ("1.", "2.")]
        assert len(listed) == 2 and all(line.startswith(want) for line, want in zip(listed, overloads))

    @pytest.mark.parametrize("method, signature", [
        ("Create", "Create(device: PyOXL.Device) -> PyOXL.X2"),
        ("GetExtrinsicMatrix", "GetExtrinsicMatrix(self: PyOXL.X2, arg0: PyOXL.CameraID) -> Tuple[bool, Annotated[List[float], FixedSize(16)]]"),
        ("GetIntrinsicParameters", "GetIntrinsicParameters(self: PyOXL.X2, arg0: PyOXL.CameraID) "
                                   "-> Tuple[bool, Annotated[List[float], FixedSize(9)], Annotated[List[float], FixedSize(5)]]"),
        ("GetCameraTemperature", "GetCameraTemperature(self: PyOXL.X2, arg0: PyOXL.CameraID, "
                                 "arg1: PyOXL.CameraTempSelector) -> Tuple[bool, float]"),
        ("GetAutoNoiseRemovalSetting",
         "GetAutoNoiseRemovalSetting(self: PyOXL.X2, arg0: PyOXL.X2_CaptureOptions) -> Tuple[bool, PyOXL.X2_CaptureOptions]"),
        ("AutoWhiteBalance",
         "AutoWhiteBalance(self: PyOXL.X2, arg0: int, arg1: PyOXL.X2_CaptureOptions, arg2: PyOXL.ROI) -> bool"),
        ("GetImage", "GetImage(self: PyOXL.X2, arg0: PyOXL.CameraID) -> PyOXL.Image"),
    ])
    def test_signatures(self, method, signature):
        assert getattr(X2, method).__doc__.strip() == signature

    def test_keyword_names(self):
        docs = "\n".join(getattr(X2, n).__doc__ for n in X2_MEMBERS if n != "__init__")
        names = set(re.findall(r"[(,] ?(\w+): ", docs)) - {"self"}
        assert {n for n in names if not re.fullmatch(r"arg\d+", n)} == {"device", "cid", "opts", "roi"}


# ------------------------------------------------------------ lifecycle

class TestLifecycle:
    @pytest.mark.parametrize("create", [lambda d: X2.Create(d), lambda d: X2.Create(device=d)])
    def test_create_passes_the_device(self, oxl, create):
        oxl.script("SystemFindDevice", result=[3, 7])
        device = PyOXL.SystemFindDevice("any")
        oxl.script("X2::Create", result=[11, 2])
        x2 = create(device)
        assert type(x2) is X2
        assert oxl.journal("X2::Create") == [{"device": [3, 7]}]
        x2.IsValid()
        assert oxl.journal("X2::IsValid") == [{"unit": [11, 2]}]

    @pytest.mark.parametrize("call", [
        lambda d: X2.Create(),
        lambda d: X2.Create(None),
        lambda d: X2.Create(d, LEFT),
        lambda d: X2.Create(dev=d),
        lambda d: X2.Create(PyOXL.X1()),
    ])
    def test_create_refuses_bad_arguments(self, oxl, call):
        device = PyOXL.SystemFindDevice("any")
        oxl.reset()
        with pytest.raises(TypeError):
            call(device)
        assert oxl.calls() == []

    def test_new_object_holds_the_empty_handle(self, oxl):
        X2().Open()
        assert oxl.journal("X2::Open") == [{"unit": [0, 0]}]

    def test_destroy_passes_the_objects_own_handle(self, oxl, unit):
        oxl.script("X2::Destroy", result=None, out={"unit": [6, 1]})
        assert X2.Destroy(unit) is None
        unit.Open()  # what the library wrote into the handle stays in the object
        assert [e["args"]["unit"] for e in oxl.journal()] == [[5, 9], [6, 1]]

    def test_close_returns_none(self, oxl, unit):
        oxl.script("X2::Close", result=True)
        assert unit.Close() is None
        assert only_call(oxl, "X2::Close") == {"unit": [5, 9]}

    @pytest.mark.parametrize("method, args", [
        ("Open", ()), ("IsOpen", ()), ("IsValid", ()), ("IsPhysicallyConnected", ()), ("Capture", ()),
        ("Capture", (X2_CaptureOptions(),)), ("StartFixedLineScan", ()), ("StopFixedLineScan", ()),
        ("Capture2D", (LEFT,)), ("GetFixedLineScanPointMap", (PyOXL.PointMap(),)), ("SetBandwidth", (10.0,)),
        ("SetCustomTransformation", (X2_CustomTransformOptions(),)), ("SaveEncodedImagesData", ("p",)),
        ("AutoWhiteBalance", (1, X2_CaptureOptions(), PyOXL.ROI())), ("CheckRoi", (PyOXL.ROI(),)),
        ("SaveCaptureOptionParameters", (X2_CaptureOptions(),)), ("LoadSettingFromFile", ("p",)),
        ("SaveSettingToFile", ("p",)), ("OpenProtectiveCover", ()), ("CloseProtectiveCover", ()),
        ("ResetProtectiveCover", ()), ("OpenProtectiveCoverAsync", ()), ("CloseProtectiveCoverAsync", ()),
    ])
    @pytest.mark.parametrize("answer", [True, False])
    def test_bool_answers_pass_through(self, oxl, unit, method, args, answer):
        oxl.script(f"X2::{method}", result=answer)
        assert getattr(unit, method)(*args) is answer
        assert oxl.journal(f"X2::{method}")[0]["unit"] == [5, 9]

    def test_scripted_one_is_true(self, oxl, unit):
        oxl.script("X2::Open", result=1)
        assert unit.Open() is True


# ------------------------------------------------------------ captures, line scan and results

class TestCapture:
    @pytest.mark.parametrize("method", ["Capture", "StartFixedLineScan"])
    def test_with_and_without_options(self, oxl, unit, method):
        o = varied_options()
        getattr(unit, method)(o)
        getattr(unit, method)()
        assert oxl.journal(f"X2::{method}") == [{"unit": [5, 9], "options": record(o)}, {"unit": [5, 9]}]

    @pytest.mark.parametrize("call, camera", [
        (lambda u, o: u.Capture2D(LEFT), 1),
        (lambda u, o: u.Capture2D(cid=RIGHT), 2),
        (lambda u, o: u.Capture2D(PyOXL.CameraID_Both), 3),
    ])
    def test_capture2d_with_the_camera_alone_passes_the_default_record(self, oxl, unit, call, camera):
        call(unit, None)
        call(unit, None)  # the kept default record was not changed by the first call
        assert oxl.journal("X2::Capture2D") == [{"unit": [5, 9], "camera": camera, "options": default_record()}] * 2

    @pytest.mark.parametrize("call", [
        lambda u, o: u.Capture2D(RIGHT, o), lambda u, o: u.Capture2D(cid=RIGHT, opts=o),
        lambda u, o: u.Capture2D(RIGHT, opts=o), lambda u, o: u.Capture2D(opts=o, cid=RIGHT),
    ])
    def test_capture2d_with_options(self, oxl, unit, call):
        o = varied_options()
        call(unit, o)
        assert oxl.journal("X2::Capture2D") == [{"unit": [5, 9], "camera": 2, "options": record(o)}]

    @pytest.mark.parametrize("call", [
        lambda u, o: u.Capture(opts=o),
        lambda u, o: u.Capture(None),
        lambda u, o: u.Capture(o, o),
        lambda u, o: u.Capture(PyOXL.X1_CaptureOptions()),
        lambda u, o: u.StartFixedLineScan(opts=o),
        lambda u, o: u.StartFixedLineScan(None),
        lambda u, o: u.Capture2D(),
        lambda u, o: u.Capture2D(None),
        lambda u, o: u.Capture2D(1),
        lambda u, o: u.Capture2D(o, LEFT),
        lambda u, o: u.Capture2D(LEFT, None),
        lambda u, o: u.Capture2D(camera=LEFT),
        lambda u, o: u.GetFixedLineScanPointMap(None),
        lambda u, o: u.GetFixedLineScanPointMap(PyOXL.DepthMap()),
        lambda u, o: u.GetFixedLineScanPointMap(map=PyOXL.PointMap()),
        lambda u, o: u.GetImage(),
        lambda u, o: u.GetImage(None),
        lambda u, o: u.GetImage(1),
    ])
    def test_bad_arguments_raise_type_error_before_the_library(self, oxl, unit, call):
        with pytest.raises(TypeError):
            call(unit, X2_CaptureOptions())
        assert oxl.calls() == []

    def test_line_scan_map_forms(self, oxl, unit):
        oxl.script("X2::GetFixedLineScanPointMap", result=[21, 4])
        returned = unit.GetFixedLineScanPointMap()
        assert type(returned) is PyOXL.PointMap
        mine = PyOXL.PointMap()
        oxl.script("X2::GetFixedLineScanPointMap", result=True, out={"map": [30, 2]})
        assert unit.GetFixedLineScanPointMap(mine) is True
        assert oxl.journal("X2::GetFixedLineScanPointMap") == [{"unit": [5, 9]}, {"unit": [5, 9], "map": [0, 0]}]
        oxl.reset()
        returned.IsValid()
        mine.IsValid()  # the library filled the very object that was passed
        assert [list(e["args"].values()) for e in oxl.journal()] == [[[21, 4]], [[30, 2]]]

    @pytest.mark.parametrize("getter, args, cls, seen", [
        ("GetImage", (LEFT,), "Image", {"camera": 1}),
        ("GetImage", (RIGHT,), "Image", {"camera": 2}),
        ("GetPointMap", (), "PointMap", {}),
        ("GetDepthMap", (), "DepthMap", {}),
        ("GetConfidenceMap", (), "ConfidenceMap", {}),
        ("GetCorrespondMap", (), "CorrespondMap", {}),
    ])
    def test_result_getters_wrap_the_returned_handle(self, oxl, unit, getter, args, cls, seen):
        oxl.script(f"X2::{getter}", result=[21, 4])
        result = getattr(unit, getter)(*args)
        assert type(result) is getattr(PyOXL, cls)
        assert oxl.journal(f"X2::{getter}") == [{"unit": [5, 9], **seen}]
        oxl.reset()
        result.IsValid()
        assert list(oxl.journal(f"{cls}::IsValid")[0].values()) == [[21, 4]]

    def test_result_getters_return_objects_also_without_capture(self, oxl):
        oxl.disable()
        for result in (X2().GetImage(RIGHT), X2().GetPointMap(), X2().GetDepthMap(), X2().GetConfidenceMap(),
                       X2().GetCorrespondMap(), X2().GetFixedLineScanPointMap()):
            assert result.IsValid() is False
            assert memoryview(result).nbytes == 0


class TestPaths:
    @pytest.mark.parametrize("method", ["SaveEncodedImagesData", "LoadSettingFromFile", "SaveSettingToFile"])
    @pytest.mark.parametrize("path, seen", [
        ("/tmp/caf\u00e9.tif", "/tmp/caf\u00e9.tif"), (b"/tmp/raw.tif", "/tmp/raw.tif"), (None, None)])
    def test_path_reaches_the_library(self, oxl, unit, method, path, seen):
        oxl.script(f"X2::{method}", result=True)
        assert getattr(unit, method)(path) is True
        assert only_call(oxl, f"X2::{method}") == {"unit": [5, 9], "path": seen}

    @pytest.mark.parametrize("method", ["SaveEncodedImagesData", "LoadSettingFromFile", "SaveSettingToFile"])
    def test_path_must_be_text(self, oxl, unit, method):
        with pytest.raises(TypeError):
            getattr(unit, method)(42)
        assert oxl.calls() == []


# ------------------------------------------------------------ settings and queries

# (method, arguments, library call, what the library receives besides "unit")
ARGUMENT_CASES = [
    ("SetBandwidth", (0.1,), {"megabytes_per_second": F32(0.1)}),
    ("SetBandwidth", (1,), {"megabytes_per_second": 1.0}),
    ("GetCameraTemperature", (RIGHT, PyOXL.CameraTempSelector_Sensor), {"camera": 2, "part": 4, "celsius": True}),
    ("GetExtrinsicMatrix", (RIGHT,), {"camera": 2, "matrix": [0.0] * 16}),
    ("GetIntrinsicParameters", (LEFT,), {"camera": 1, "camera_matrix": [0.0] * 9, "distortion": [0.0] * 5}),
    ("GetExposureTimeRange", (), {"min": True, "max": True}),
    ("CheckRoi", (PyOXL.ROI(1, 2, 3, 4),), {"roi": {"x": 1, "y": 2, "width": 3, "height": 4}}),
    ("GetProtectiveCoverStatus", (), {"status": 0}),
    ("GetCameraResolution", (), {"size": {"width": 0, "height": 0}}),
    ("LoadCaptureOptionParameters", (), {"options": "default"}),
    ("GetCustomTransformation", (), {"options": {"coordinate_select": 0, "transform": list(np.eye(4).ravel())}}),
]


class TestArguments:
    @pytest.mark.parametrize("method, args, seen", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
    def test_arguments_and_prepared_out_values_reach_the_library(self, oxl, unit, method, args, seen):
        getattr(unit, method)(*args)
        if seen.get("options") == "default":
            seen = {"options": default_record()}
        assert only_call(oxl, f"X2::{method}") == {"unit": [5, 9], **seen}

    @pytest.mark.parametrize("call", [
        lambda u, o, r: u.GetAutoNoiseRemovalSetting(opts=o),
        lambda u, o, r: u.AutoWhiteBalance(1, o),
        lambda u, o, r: u.AutoWhiteBalance(2**31, o, r),
        lambda u, o, r: u.AutoWhiteBalance(1, PyOXL.X1_CaptureOptions(), r),
        lambda u, o, r: u.GetCameraTemperature(PyOXL.CameraTempSelector_Camera, LEFT),
        lambda u, o, r: u.GetCameraTemperature(LEFT),
        lambda u, o, r: u.GetCameraTemperature(None, PyOXL.CameraTempSelector_Camera),
        lambda u, o, r: u.GetExtrinsicMatrix(),
        lambda u, o, r: u.GetExtrinsicMatrix(1),
        lambda u, o, r: u.GetIntrinsicParameters(None),
        lambda u, o, r: u.SetBandwidth("1"),
        lambda u, o, r: u.SetCustomTransformation(PyOXL.X1_CustomTransformOptions()),
        lambda u, o, r: u.SetCustomTransformation(o),
        lambda u, o, r: u.SaveCaptureOptionParameters(None),
        lambda u, o, r: u.GetAutoCaptureSetting(o, None),
        lambda u, o, r: u.GetAutoCaptureSetting(options=o),
        lambda u, o, r: u.GetAutoHdrCaptureSetting(PyOXL.X1_CaptureOptions()),
        lambda u, o, r: u.CheckRoi(PyOXL.Size(1, 2)),
        lambda u, o, r: u.AutoAdjustRoi(),
        lambda u, o, r: u.SetBalanceRatio(PyOXL.BalanceSelector_Red, 1.0),  # X2 has no balance ratio
    ])
    def test_bad_arguments_raise_type_error_before_the_library(self, oxl, unit, call):
        with pytest.raises((TypeError, AttributeError)) as raised:
            call(unit, X2_CaptureOptions(), PyOXL.ROI())
        assert raised.type is TypeError or "SetBalanceRatio" in str(raised.value)
        assert oxl.calls() == []

    def test_auto_white_balance_passes_both_records(self, oxl, unit):
        o = varied_options()
        oxl.script("X2::AutoWhiteBalance", result=True)
        assert unit.AutoWhiteBalance(3, o, PyOXL.ROI(5, 6, 7, 8)) is True
        assert only_call(oxl, "X2::AutoWhiteBalance") == {
            "unit": [5, 9], "frames": 3, "options": record(o), "roi": {"x": 5, "y": 6, "width": 7, "height": 8}}

    def test_custom_transformation_round_trip_of_the_record(self, oxl, unit):
        t = X2_CustomTransformOptions()
        t.coordinate_select = PyOXL.CoordinateSelect_CameraRight
        t.SetTransform(np.arange(16.0).reshape(4, 4))
        unit.SetCustomTransformation(t)
        sent = only_call(oxl, "X2::SetCustomTransformation")["options"]
        assert sent == {"coordinate_select": 2, "transform": list(np.arange(16.0))}
        oxl.reset()
        oxl.script("X2::GetCustomTransformation", result=True, out={"options": sent})
        ok, back = unit.GetCustomTransformation()
        assert ok is True and type(back) is X2_CustomTransformOptions and back is not t
        assert back.coordinate_select == PyOXL.CoordinateSelect_CameraRight
        unit.SetCustomTransformation(back)  # the matrix came back too
        assert oxl.journal("X2::SetCustomTransformation")[0]["options"] == sent

    def test_auto_adjust_roi_returns_a_new_region(self, oxl, unit):
        r = PyOXL.ROI(3, 5, 101, 99)
        oxl.script("X2::AutoAdjustRoi", result={"x": 0, "y": 4, "width": 96, "height": 96})
        adjusted = unit.AutoAdjustRoi(r)
        assert type(adjusted) is PyOXL.ROI and adjusted is not r
        assert roi_fields(adjusted) == (0, 4, 96, 96) and roi_fields(r) == (3, 5, 101, 99)
        assert only_call(oxl, "X2::AutoAdjustRoi")["roi"] == {"x": 3, "y": 5, "width": 101, "height": 99}


class TestAutomaticSettings:
    PROPOSAL = {"exposure_time_3d": 42, "gain_3d": 1.5, "roi": {"x": 1, "y": 1, "width": 2, "height": 2}}

    @pytest.mark.parametrize("method", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
    def test_defaults_are_a_default_record_and_a_zero_region(self, oxl, unit, method):
        oxl.script(f"X2::{method}", result=True, out={"options": self.PROPOSAL})
        ok, proposal = getattr(unit, method)()
        assert ok is True and proposal.exposure_time_3d == 42 and proposal.gain_3d == 1.5
        getattr(unit, method)(roi=PyOXL.ROI(1, 2, 3, 4))  # the kept default record was not changed
        assert oxl.journal(f"X2::{method}") == [
            {"unit": [5, 9], "options": default_record(), "roi": ZERO_ROI},
            {"unit": [5, 9], "options": default_record(), "roi": {"x": 1, "y": 2, "width": 3, "height": 4}}]

    @pytest.mark.parametrize("method", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
    @pytest.mark.parametrize("call", [
        lambda m, o, r: m(o, r), lambda m, o, r: m(opts=o, roi=r), lambda m, o, r: m(roi=r, opts=o),
        lambda m, o, r: m(o, roi=r),
    ])
    def test_named_or_positional(self, oxl, unit, method, call):
        o, r = varied_options(), PyOXL.ROI(10, 20, 30, 40)
        call(getattr(unit, method), o, r)
        assert oxl.journal(f"X2::{method}") == [
            {"unit": [5, 9], "options": record(o), "roi": {"x": 10, "y": 20, "width": 30, "height": 40}}]

    @pytest.mark.parametrize("call, name", [
        (lambda u, o: u.GetAutoCaptureSetting(o), "GetAutoCaptureSetting"),
        (lambda u, o: u.GetAutoHdrCaptureSetting(opts=o), "GetAutoHdrCaptureSetting"),
        (lambda u, o: u.GetAutoNoiseRemovalSetting(o), "GetAutoNoiseRemovalSetting"),
    ])
    def test_proposal_is_a_new_record_and_the_callers_is_unchanged(self, oxl, unit, call, name):
        o = varied_options()
        before = record(o)
        oxl.script(f"X2::{name}", result=True, out={"options": self.PROPOSAL})
        ok, proposal = call(unit, o)
        assert ok is True and proposal is not o
        assert record(proposal) == dict(before, exposure_time_3d=42, gain_3d=1.5,
                                        roi={"x": 1, "y": 1, "width": 2, "height": 2})
        assert record(o) == before


class TestCallersRecordsUnchanged:
    """The library gets constant records or copies; a caller's record never changes,
    even when the library (scripted) writes into what it was given."""

    @pytest.mark.parametrize("call, name", [
        (lambda u, o: u.Capture(o), "Capture"),
        (lambda u, o: u.StartFixedLineScan(o), "StartFixedLineScan"),
        (lambda u, o: u.Capture2D(LEFT, o), "Capture2D"),
        (lambda u, o: u.AutoWhiteBalance(2, o, PyOXL.ROI(0, 0, 64, 64)), "AutoWhiteBalance"),
        (lambda u, o: u.SaveCaptureOptionParameters(o), "SaveCaptureOptionParameters"),
        (lambda u, o: u.GetAutoCaptureSetting(o, PyOXL.ROI()), "GetAutoCaptureSetting"),
        (lambda u, o: u.GetAutoHdrCaptureSetting(o), "GetAutoHdrCaptureSetting"),
        (lambda u, o: u.GetAutoNoiseRemovalSetting(o), "GetAutoNoiseRemovalSetting"),
    ])
    def test_options_unchanged(self, oxl, unit, call, name):
        o = varied_options()
        before = record(o)
        oxl.script(f"X2::{name}", result=True, out={"options": {"exposure_time_3d": 77}})
        call(unit, o)
        assert oxl.journal(f"X2::{name}")[0]["options"] == before
        assert record(o) == before

    def test_transform_record_unchanged(self, oxl, unit):
        t = X2_CustomTransformOptions()
        t.coordinate_select = PyOXL.CoordinateSelect_CaliBoard
        unit.SetCustomTransformation(t)
        assert t.coordinate_select == PyOXL.CoordinateSelect_CaliBoard

    def test_region_unchanged(self, oxl, unit):
        r = PyOXL.ROI(1, 2, 3, 4)
        for call in (unit.CheckRoi, unit.AutoAdjustRoi, lambda r: unit.GetAutoCaptureSetting(roi=r),
                     lambda r: unit.AutoWhiteBalance(1, X2_CaptureOptions(), r)):
            call(r)
        assert roi_fields(r) == (1, 2, 3, 4)


# ------------------------------------------------------------ status tuples

def check_default_options(o):
    return type(o) is X2_CaptureOptions and record(o) == default_record()


def check_zero_range(r):
    return type(r) is PyOXL.ROIRange and all(getattr(r, f) == 0 for f in (
        "x_step", "y_step", "width_step", "height_step", "width_min", "height_min", "width_max", "height_max"))


# (method, arguments, checks of elements 1.. when the library fails and writes nothing)
UNWRITTEN_CASES = [
    ("GetCustomTransformation", (), [lambda t: type(t) is X2_CustomTransformOptions
                                     and t.coordinate_select == PyOXL.CoordinateSelect_Disabled]),
    ("GetCameraResolution", (), [lambda s: type(s) is PyOXL.Size and (s.width, s.height) == (0, 0)]),
    ("GetProjectorTemperature", (), [0.0]),
    ("GetCameraTemperature", (RIGHT, PyOXL.CameraTempSelector_Camera), [0.0]),
    ("GetExposureTimeRange", (), [0, 0]),
    ("GetGainRange", (), [0.0, 0.0]),
    ("GetGammaRange", (), [0.0, 0.0]),
    ("GetExtrinsicMatrix", (LEFT,), [[0.0] * 16]),
    ("GetIntrinsicParameters", (RIGHT,), [[0.0] * 9, [0.0] * 5]),
    ("LoadCaptureOptionParameters", (), [check_default_options]),
    ("GetAutoCaptureSetting", (), [check_default_options]),
    ("GetAutoHdrCaptureSetting", (), [check_default_options]),
    ("GetAutoNoiseRemovalSetting", (X2_CaptureOptions(),), [check_default_options]),
    ("GetRoiRange", (), [check_zero_range]),
    ("GetProtectiveCoverStatus", (), [lambda s: type(s) is PyOXL.ProtectiveCoverStatus
                                      and s == PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Unknown]),
]

# (method, arguments, scripted out-values, expected elements 1..)
WRITTEN_CASES = [
    ("GetCameraResolution", (), {"size": {"width": 2448, "height": 2048}},
     [lambda s: (s.width, s.height) == (2448, 2048)]),
    ("GetProjectorTemperature", (), {"celsius": 41.3}, [F32(41.3)]),
    ("GetCameraTemperature", (LEFT, PyOXL.CameraTempSelector_Sensor), {"celsius": -5.1}, [F32(-5.1)]),
    ("GetExposureTimeRange", (), {"min": 3, "max": 100}, [3, 100]),
    ("GetGainRange", (), {"min": 0.1, "max": 20.0}, [F32(0.1), 20.0]),
    ("GetGammaRange", (), {"min": 0.5, "max": 2.5}, [0.5, 2.5]),
    ("GetExtrinsicMatrix", (RIGHT,), {"matrix": [i / 3 for i in range(16)]}, [[F32(i / 3) for i in range(16)]]),
    ("GetIntrinsicParameters", (LEFT,), {"camera_matrix": [1370, 0, 639.5, 0, 1370, 511.5, 0, 0, 1],
                                         "distortion": [0.1, -0.2, 0.0, 0.0, 0.05]},
     [[1370.0, 0.0, 639.5, 0.0, 1370.0, 511.5, 0.0, 0.0, 1.0], [F32(0.1), F32(-0.2), 0.0, 0.0, F32(0.05)]]),
    ("LoadCaptureOptionParameters", (), {"options": {"line_scanner_laser_position": 9, "transform_to_camera": 2}},
     [lambda o: record(o) == dict(default_record(), line_scanner_laser_position=9, transform_to_camera=2)]),
    ("GetRoiRange", (), {"range": {"x_step": 8, "width_min": 64, "width_max": 1280, "height_max": 1024}},
     [lambda r: (r.x_step, r.y_step, r.width_min, r.width_max, r.height_max) == (8, 0, 64, 1280, 1024)]),
    ("GetProtectiveCoverStatus", (), {"status": 3},
     [lambda s: s == PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Open]),
]


def check_elements(elements, expected):
    assert len(elements) == len(expected)
    for element, want in zip(elements, expected):
        if callable(want):
            assert want(element), element
        else:
            assert element == want and type(element) is type(want)


class TestStatusTuples:
    @pytest.mark.parametrize("method, args, expected", UNWRITTEN_CASES, ids=[c[0] for c in UNWRITTEN_CASES])
    def test_failure_that_writes_nothing(self, oxl, unit, method, args, expected):
        oxl.script(f"X2::{method}", result=False)
        result = getattr(unit, method)(*args)
        assert type(result) is tuple and result[0] is False
        check_elements(result[1:], expected)

    @pytest.mark.parametrize("method, args, out, expected", WRITTEN_CASES, ids=[c[0] for c in WRITTEN_CASES])
    @pytest.mark.parametrize("answer", [True, False])
    def test_out_values_the_library_wrote(self, oxl, unit, method, args, out, expected, answer):
        oxl.script(f"X2::{method}", result=answer, out=out)
        result = getattr(unit, method)(*args)
        assert type(result) is tuple and result[0] is answer  # the full tuple, whatever the answer
        check_elements(result[1:], expected)

    def test_each_call_returns_new_records(self, oxl, unit):
        oxl.script("X2::LoadCaptureOptionParameters", result=True, times=2)
        a, b = unit.LoadCaptureOptionParameters()[1], unit.LoadCaptureOptionParameters()[1]
        a.exposure_time_3d = 99
        assert b.exposure_time_3d == 11


# ------------------------------------------------------------ the interpreter lock

class TestLockReleased:
    @pytest.mark.parametrize("method, call", [
        ("X2::Capture", lambda u: u.Capture()),
        ("X2::Capture", lambda u: u.Capture(X2_CaptureOptions())),
        ("X2::Capture2D", lambda u: u.Capture2D(LEFT)),
        ("X2::StartFixedLineScan", lambda u: u.StartFixedLineScan(X2_CaptureOptions())),
        ("X2::GetFixedLineScanPointMap", lambda u: u.GetFixedLineScanPointMap(PyOXL.PointMap())),
        ("X2::GetCorrespondMap", lambda u: u.GetCorrespondMap()),
        ("X2::GetAutoCaptureSetting", lambda u: u.GetAutoCaptureSetting()),
        ("X2::GetIntrinsicParameters", lambda u: u.GetIntrinsicParameters(RIGHT)),
        ("X2::Create", lambda u: X2.Create(PyOXL.SystemFindDevice("x"))),
        ("X2::Destroy", lambda u: X2.Destroy(u)),
    ])
    def test_call_blocked_in_the_library_lets_python_run(self, oxl, unit, method, call):
        oxl.script(method, result=False, delay_ms=1000)
        returned = []
        worker = threading.Thread(target=lambda: (call(unit), returned.append(time.monotonic())))
        worker.start()
        while not oxl.journal(method):  # Python runs until the call has entered the library
            pass
        seen = time.monotonic()
        worker.join()
        # With the lock held in the library, this thread could only have seen
        # the call once it had returned; released, it saw it a second earlier.
        assert returned[0] - seen > 0.5
