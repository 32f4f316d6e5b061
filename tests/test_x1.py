"""The one-camera unit X1: what each binding hands the library and what it
returns (through the library's test interface), then real flows on the
virtual devices."""
import functools
import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image as PILImage

import PyOXL
from conftest import handle_of, lock_released_during
from PyOXL import X1, X1_CaptureOptions, X1_CustomTransformOptions

USB_SERIAL = "OXLV-U-0001"
GIGE_SERIAL = "OXLV-G-0001"
F32 = lambda v: float(np.float32(v))  # noqa: E731  (a Python float as the library's float holds it)

PLAIN_FIELDS = [
    "calc_normal", "transform_to_camera", "filter_range", "use_auto_noise_removal", "noise_removal_distance",
    "noise_removal_point_number", "light_contrast_threshold", "phase_filter_range", "exposure_time_2d",
    "exposure_time_3d", "projector_brightness", "gain_2d", "gain_3d", "hdr_exposure_times", "calc_normal_radius",
    "gamma_2d", "gamma_3d", "use_projector_capturing_2d_image", "downsample_distance", "confidence_threshold",
    "truncate_z_min", "truncate_z_max", "bilateral_filter_kernal_size", "bilateral_filter_depth_sigma",
    "bilateral_filter_space_sigma", "scan_times", "use_auto_bilateral_filter", "reflection_filter_threshold",
    "smooth_sigma", "enable_2d_in_capture",
]
HDR_ARRAYS = {
    "hdr_exposure_time_content": "GetHDRExposureTimeContent",
    "hdr_gain_content": "GetHDRGainContent",
    "hdr_scan_times_content": "GetHDRScanTimesContent",
    "hdr_projector_brightness_content": "GetHDRProjectorBrightnessContent",
}


def record(o):
    """Every field of an X1_CaptureOptions, as the library's journal writes a record."""
    fields = {name: getattr(o, name) for name in PLAIN_FIELDS}
    fields["smoothness"] = int(o.smoothness)
    fields["capture_mode"] = int(o.capture_mode)
    fields["roi"] = {"x": o.roi.x, "y": o.roi.y, "width": o.roi.width, "height": o.roi.height}
    for name, getter in HDR_ARRAYS.items():
        fields[name] = [getattr(o, getter)(i) for i in range(3)]
    return fields


def varied_options():
    """A record with no field at its default."""
    o = X1_CaptureOptions()
    o.calc_normal, o.transform_to_camera, o.use_auto_noise_removal = True, False, False
    o.filter_range, o.noise_removal_point_number, o.light_contrast_threshold = 7, 12, 9
    o.phase_filter_range, o.exposure_time_2d, o.exposure_time_3d, o.projector_brightness = 2, 23, 31, 200
    o.noise_removal_distance, o.gain_2d, o.gain_3d, o.hdr_exposure_times = 1.5, 2.25, 3.5, 2
    o.calc_normal_radius, o.gamma_2d, o.gamma_3d, o.use_projector_capturing_2d_image = 7, 0.8, 1.2, False
    o.smoothness, o.capture_mode = PyOXL.SmoothnessLevel_Weak, PyOXL.CaptureMode_Robust
    o.downsample_distance, o.confidence_threshold, o.roi = 0.5, 0.25, PyOXL.ROI(8, 16, 640, 480)
    o.truncate_z_min, o.truncate_z_max, o.bilateral_filter_kernal_size = 100.0, 800.0, 5
    o.bilateral_filter_depth_sigma, o.bilateral_filter_space_sigma, o.scan_times = 1.25, 2.5, 2
    o.use_auto_bilateral_filter, o.reflection_filter_threshold, o.smooth_sigma = False, 4, 2.0
    o.enable_2d_in_capture = False
    for i in range(3):
        assert o.SetHDRExposureTimeContent(i, 30 + i) and o.SetHDRGainContent(i, 1.0 + i)
        assert o.SetHDRScanTimesContent(i, 2 + i) and o.SetHDRProjectorBrightnessContent(i, 100 + i)
    default = record(X1_CaptureOptions())
    assert all(record(o)[k] != default[k] for k in default)
    return o


@functools.cache
def default_record():
    return record(X1_CaptureOptions())


def roi_fields(r):
    return (r.x, r.y, r.width, r.height)


@pytest.fixture
def unit(oxl):
    """An X1 wrapping the handle [5, 9], with the journal cleared."""
    oxl.script("X1::Create", result=[5, 9])
    x1 = X1.Create(PyOXL.SystemFindDevice("none"))
    oxl.reset()
    return x1


def only_call(oxl, call):
    """The args of the single journal entry, which must be `call`."""
    entries = oxl.journal()
    assert [e["call"] for e in entries] == [call]
    return entries[0]["args"]


X1_MEMBERS = [
    "__init__", "Create", "Destroy", "Open", "IsOpen", "Close", "IsValid", "IsPhysicallyConnected", "Capture",
    "Capture2D", "SetBandwidth", "SetCustomTransformation", "GetCustomTransformation", "GetCameraResolution",
    "GetProjectorTemperature", "GetImage", "GetExposureTimeRange", "GetGainRange", "GetGammaRange",
    "GetCameraTemperature", "GetDepthMap", "GetPointMap", "GetConfidenceMap", "SaveEncodedImagesData",
    "SetBalanceRatio", "GetBalanceRatio", "GetBalanceRange", "AutoWhiteBalance", "GetExtrinsicMatrix",
    "GetIntrinsicParameters", "SaveCaptureOptionParameters", "LoadCaptureOptionParameters",
    "GetAutoCaptureSetting", "GetAutoHdrCaptureSetting", "GetAutoNoiseRemovalSetting", "LoadSettingFromFile",
    "SaveSettingToFile", "CheckRoi", "AutoAdjustRoi", "GetRoiRange", "OpenProtectiveCover",
    "CloseProtectiveCover", "ResetProtectiveCover", "OpenProtectiveCoverAsync", "CloseProtectiveCoverAsync",
    "GetProtectiveCoverStatus",
]


class TestSurface:
    def test_members_in_registration_order(self):
        assert [n for n in X1.__dict__ if n == "__init__" or not n.startswith("_")] == X1_MEMBERS

    @pytest.mark.parametrize("method, overloads", [
        ("Capture", ["Capture(self: PyOXL.X1, arg0: PyOXL.X1_CaptureOptions) -> bool",
                     "Capture(self: PyOXL.X1) -> bool"]),
        ("Capture2D", ["Capture2D(self: PyOXL.X1, opts: PyOXL.X1_CaptureOptions = ", "Capture2D(self: PyOXL.X1) -> bool"]),
    ])
    def test_overload_order(self, method, overloads):
        listed = [line.split(". ", 1)[1] for line in getattr(X1, method).__doc__.splitlines() if line[:2] in ("1.", "2.")]
        assert len(listed) == 2 and all(line.startswith(want) for line, want in zip(listed, overloads))

    @pytest.mark.parametrize("method, signature", [
        ("Create", "Create(device: PyOXL.Device, camid: PyOXL.CameraID = <CameraID.CameraID_0: 1>) -> PyOXL.X1"),
        ("GetAutoNoiseRemovalSetting",
         "GetAutoNoiseRemovalSetting(self: PyOXL.X1, arg0: PyOXL.X1_CaptureOptions) -> Tuple[bool, PyOXL.X1_CaptureOptions]"),
        ("AutoWhiteBalance",
         "AutoWhiteBalance(self: PyOXL.X1, arg0: int, arg1: PyOXL.X1_CaptureOptions, arg2: PyOXL.ROI) -> bool"),
        ("SaveEncodedImagesData", "SaveEncodedImagesData(self: PyOXL.X1, arg0: str) -> bool"),
    ])
    def test_signatures(self, method, signature):
        assert getattr(X1, method).__doc__.strip() == signature


# ------------------------------------------------------------ lifecycle

class TestLifecycle:
    @pytest.mark.parametrize("create, camera", [
        (lambda d: X1.Create(d), 1),
        (lambda d: X1.Create(d, PyOXL.CameraID_Left), 1),
        (lambda d: X1.Create(d, camid=PyOXL.CameraID_Left), 1),
        (lambda d: X1.Create(device=d, camid=PyOXL.CameraID_0), 1),
        (lambda d: X1.Create(device=d), 1),
        (lambda d: X1.Create(d, PyOXL.CameraID_Right), 2),
        (lambda d: X1.Create(d, camid=PyOXL.CameraID(8)), 8),
    ])
    def test_create_passes_device_and_camera(self, oxl, create, camera):
        oxl.script("SystemFindDevice", result=[3, 7])
        device = PyOXL.SystemFindDevice("any")
        oxl.script("X1::Create", result=[11, 2])
        x1 = create(device)
        assert isinstance(x1, X1)
        assert oxl.journal("X1::Create") == [{"device": [3, 7], "camera": camera}]
        x1.IsValid()  # the new object holds the handle the library returned
        assert oxl.journal("X1::IsValid") == [{"unit": [11, 2]}]

    @pytest.mark.parametrize("call", [
        lambda d: X1.Create(),
        lambda d: X1.Create(d, 1),
        lambda d: X1.Create(None),
        lambda d: X1.Create(d, camera=PyOXL.CameraID_Left),
        lambda d: X1.Create(d, PyOXL.CameraID_Left, PyOXL.CameraID_Left),
    ])
    def test_create_refuses_bad_arguments(self, oxl, call):
        device = PyOXL.SystemFindDevice("any")
        oxl.reset()
        with pytest.raises(TypeError):
            call(device)
        assert oxl.calls() == []

    def test_new_object_holds_the_empty_handle(self, oxl):
        X1().Open()
        assert oxl.journal("X1::Open") == [{"unit": [0, 0]}]

    def test_destroy_passes_the_objects_own_handle(self, oxl, unit):
        oxl.script("X1::Destroy", result=None, out={"unit": [6, 1]})
        assert X1.Destroy(unit) is None
        unit.Open()  # what the library wrote into the handle stays in the object
        assert [e["args"]["unit"] for e in oxl.journal()] == [[5, 9], [6, 1]]

    def test_close_returns_none(self, oxl, unit):
        assert unit.Close() is None
        assert only_call(oxl, "X1::Close") == {"unit": [5, 9]}

    @pytest.mark.parametrize("method", [
        "Open", "IsOpen", "IsValid", "IsPhysicallyConnected", "Capture", "Capture2D",
        "OpenProtectiveCover", "CloseProtectiveCover", "ResetProtectiveCover",
        "OpenProtectiveCoverAsync", "CloseProtectiveCoverAsync",
    ])
    @pytest.mark.parametrize("answer", [True, False])
    def test_bool_answers_pass_through(self, oxl, unit, method, answer):
        oxl.script(f"X1::{method}", result=answer)
        assert getattr(unit, method)() is answer
        assert oxl.journal(f"X1::{method}")[0]["unit"] == [5, 9]


# ------------------------------------------------------------ captures and results

class TestCapture:
    def test_two_capture_forms(self, oxl, unit):
        o = varied_options()
        assert unit.Capture(o) is False and unit.Capture() is False
        assert oxl.journal("X1::Capture") == [{"unit": [5, 9], "options": record(o)}, {"unit": [5, 9]}]

    def test_capture2d_without_arguments_passes_a_default_record(self, oxl, unit):
        unit.Capture2D()
        assert oxl.journal("X1::Capture2D") == [{"unit": [5, 9], "options": default_record()}]

    @pytest.mark.parametrize("call", [lambda u, o: u.Capture2D(o), lambda u, o: u.Capture2D(opts=o)])
    def test_capture2d_with_options(self, oxl, unit, call):
        o = varied_options()
        call(unit, o)
        assert oxl.journal("X1::Capture2D") == [{"unit": [5, 9], "options": record(o)}]

    @pytest.mark.parametrize("call", [
        lambda u, o: u.Capture(opts=o),
        lambda u, o: u.Capture(None),
        lambda u, o: u.Capture(o, o),
        lambda u, o: u.Capture(X1_CustomTransformOptions()),
        lambda u, o: u.Capture2D(None),
        lambda u, o: u.Capture2D(options=o),
    ])
    def test_capture_refuses_bad_arguments(self, oxl, unit, call):
        with pytest.raises(TypeError):
            call(unit, X1_CaptureOptions())
        assert oxl.calls() == []

    @pytest.mark.parametrize("getter, cls, call", [
        ("GetImage", "Image", "Image::IsValid"),
        ("GetPointMap", "PointMap", "PointMap::IsValid"),
        ("GetDepthMap", "DepthMap", "DepthMap::IsValid"),
        ("GetConfidenceMap", "ConfidenceMap", "ConfidenceMap::IsValid"),
    ])
    def test_result_getters_wrap_the_returned_handle(self, oxl, unit, getter, cls, call):
        oxl.script(f"X1::{getter}", result=[21, 4])
        result = getattr(unit, getter)()
        assert type(result) is getattr(PyOXL, cls)
        assert oxl.journal(f"X1::{getter}") == [{"unit": [5, 9]}]
        oxl.reset()
        result.IsValid()
        assert list(oxl.journal(call)[0].values()) == [[21, 4]]

    def test_result_getters_return_objects_also_without_capture(self, oxl):
        oxl.disable()
        for getter in ("GetImage", "GetPointMap", "GetDepthMap", "GetConfidenceMap"):
            result = getattr(X1(), getter)()
            assert result.IsValid() is False
            assert memoryview(result).nbytes == 0


class TestPaths:
    @pytest.mark.parametrize("method", ["SaveEncodedImagesData", "LoadSettingFromFile", "SaveSettingToFile"])
    @pytest.mark.parametrize("path, seen", [
        ("/tmp/a b.tif", "/tmp/a b.tif"),
        ("/tmp/caf\u00e9.json", "/tmp/caf\u00e9.json"),
        (b"/tmp/raw.tif", "/tmp/raw.tif"),
        (None, None),  # reaches the library as a null pointer; the library refuses it
    ])
    def test_path_reaches_the_library(self, oxl, unit, method, path, seen):
        oxl.script(f"X1::{method}", result=True)
        assert getattr(unit, method)(path) is True
        assert only_call(oxl, f"X1::{method}") == {"unit": [5, 9], "path": seen}

    @pytest.mark.parametrize("method", ["SaveEncodedImagesData", "LoadSettingFromFile", "SaveSettingToFile"])
    def test_path_must_be_text(self, oxl, unit, method):
        with pytest.raises(TypeError):
            getattr(unit, method)(42)
        assert oxl.calls() == []

    def test_null_path_is_refused_by_the_library(self, oxl):
        oxl.disable()
        PyOXL.SystemInit()
        try:
            x1 = X1.Create(PyOXL.SystemFindDevice(USB_SERIAL))
            assert x1.SaveSettingToFile(None) is False
            assert PyOXL.GetLastError() != 0
            X1.Destroy(x1)
        finally:
            PyOXL.SystemShutdown()


# ------------------------------------------------------------ settings and queries

# (method, arguments, library call, what the library receives besides "unit")
ARGUMENT_CASES = [
    ("SetBandwidth", (0.1,), "X1::SetBandwidth", {"megabytes_per_second": F32(0.1)}),
    ("SetBandwidth", (1000,), "X1::SetBandwidth", {"megabytes_per_second": 1000.0}),
    ("SetBalanceRatio", (PyOXL.BalanceSelector_Red, 1.1), "X1::SetBalanceRatio", {"channel": 1, "ratio": F32(1.1)}),
    ("GetCameraTemperature", (PyOXL.CameraTempSelector_Sensor,), "X1::GetCameraTemperature",
     {"part": 4, "celsius": True}),
    ("GetBalanceRatio", (PyOXL.BalanceSelector_Blue,), "X1::GetBalanceRatio", {"channel": 3, "ratio": True}),
    ("GetBalanceRange", (PyOXL.BalanceSelector_Green,), "X1::GetBalanceRange",
     {"channel": 2, "min": True, "max": True}),
    ("CheckRoi", (PyOXL.ROI(1, 2, 3, 4),), "X1::CheckRoi", {"roi": {"x": 1, "y": 2, "width": 3, "height": 4}}),
]


class TestArguments:
    @pytest.mark.parametrize("method, args, call, seen", ARGUMENT_CASES)
    def test_arguments_reach_the_library(self, oxl, unit, method, args, call, seen):
        getattr(unit, method)(*args)
        assert only_call(oxl, call) == {"unit": [5, 9], **seen}

    @pytest.mark.parametrize("call", [
        lambda u, o, r: u.GetAutoNoiseRemovalSetting(opts=o),
        lambda u, o, r: u.AutoWhiteBalance(1, o),
        lambda u, o, r: u.AutoWhiteBalance(2**31, o, r),
        lambda u, o, r: u.AutoWhiteBalance(1.0, o, r),
        lambda u, o, r: u.GetCameraTemperature(4),
        lambda u, o, r: u.GetCameraTemperature(None),
        lambda u, o, r: u.SetBalanceRatio(PyOXL.BalanceSelector_Red),
        lambda u, o, r: u.SetBalanceRatio(PyOXL.CameraID_0, 1.0),
        lambda u, o, r: u.SetBandwidth("1"),
        lambda u, o, r: u.SetCustomTransformation(o),
        lambda u, o, r: u.SaveCaptureOptionParameters(None),
        lambda u, o, r: u.GetAutoCaptureSetting(o, None),
        lambda u, o, r: u.GetAutoCaptureSetting(options=o),
        lambda u, o, r: u.CheckRoi(PyOXL.Size(1, 2)),
        lambda u, o, r: u.AutoAdjustRoi(),
    ])
    def test_bad_arguments_raise_type_error_before_the_library(self, oxl, unit, call):
        with pytest.raises(TypeError):
            call(unit, X1_CaptureOptions(), PyOXL.ROI())
        assert oxl.calls() == []

    def test_auto_white_balance_passes_both_records(self, oxl, unit):
        o = varied_options()
        oxl.script("X1::AutoWhiteBalance", result=True)
        assert unit.AutoWhiteBalance(3, o, PyOXL.ROI(5, 6, 7, 8)) is True
        assert only_call(oxl, "X1::AutoWhiteBalance") == {
            "unit": [5, 9], "frames": 3, "options": record(o), "roi": {"x": 5, "y": 6, "width": 7, "height": 8}}

    def test_custom_transformation_round_trip_of_the_record(self, oxl, unit):
        t = X1_CustomTransformOptions()
        t.coordinate_select = PyOXL.CoordinateSelect_Camera
        t.SetTransform(np.arange(16.0).reshape(4, 4))
        unit.SetCustomTransformation(t)
        sent = only_call(oxl, "X1::SetCustomTransformation")["options"]
        assert sent == {"coordinate_select": 1, "transform": list(np.arange(16.0))}
        assert t.coordinate_select == PyOXL.CoordinateSelect_Camera
        oxl.reset()
        oxl.script("X1::GetCustomTransformation", result=True, out={"options": sent})
        ok, back = unit.GetCustomTransformation()
        assert ok is True and type(back) is X1_CustomTransformOptions
        assert back.coordinate_select == PyOXL.CoordinateSelect_Camera
        unit.SetCustomTransformation(back)  # the matrix came back too
        assert oxl.journal("X1::SetCustomTransformation")[0]["options"] == sent

    def test_auto_adjust_roi_returns_a_new_region(self, oxl, unit):
        r = PyOXL.ROI(3, 5, 101, 99)
        oxl.script("X1::AutoAdjustRoi", result={"x": 0, "y": 4, "width": 96, "height": 96})
        adjusted = unit.AutoAdjustRoi(r)
        assert type(adjusted) is PyOXL.ROI and adjusted is not r
        assert roi_fields(adjusted) == (0, 4, 96, 96) and roi_fields(r) == (3, 5, 101, 99)
        assert only_call(oxl, "X1::AutoAdjustRoi")["roi"] == {"x": 3, "y": 5, "width": 101, "height": 99}


class TestAutomaticSettings:
    PROPOSAL = {"exposure_time_3d": 42, "gain_3d": 1.5, "roi": {"x": 1, "y": 1, "width": 2, "height": 2}}

    @pytest.mark.parametrize("method", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
    def test_defaults_are_a_default_record_and_a_zero_region(self, oxl, unit, method):
        oxl.script(f"X1::{method}", result=True, out={"options": self.PROPOSAL})
        ok, proposal = getattr(unit, method)()
        assert ok is True and proposal.exposure_time_3d == 42 and proposal.gain_3d == 1.5
        getattr(unit, method)()  # the kept default record was not changed by the first call
        sent = oxl.journal(f"X1::{method}")
        assert sent == [{"unit": [5, 9], "options": default_record(),
                         "roi": {"x": 0, "y": 0, "width": 0, "height": 0}}] * 2

    @pytest.mark.parametrize("method", ["GetAutoCaptureSetting", "GetAutoHdrCaptureSetting"])
    @pytest.mark.parametrize("call", [
        lambda m, o, r: m(o, r), lambda m, o, r: m(opts=o, roi=r), lambda m, o, r: m(roi=r, opts=o),
        lambda m, o, r: m(o, roi=r),
    ])
    def test_named_or_positional(self, oxl, unit, method, call):
        o, r = varied_options(), PyOXL.ROI(10, 20, 30, 40)
        call(getattr(unit, method), o, r)
        assert oxl.journal(f"X1::{method}") == [
            {"unit": [5, 9], "options": record(o), "roi": {"x": 10, "y": 20, "width": 30, "height": 40}}]

    @pytest.mark.parametrize("call, name", [
        (lambda u, o: u.GetAutoCaptureSetting(o), "GetAutoCaptureSetting"),
        (lambda u, o: u.GetAutoHdrCaptureSetting(opts=o), "GetAutoHdrCaptureSetting"),
        (lambda u, o: u.GetAutoNoiseRemovalSetting(o), "GetAutoNoiseRemovalSetting"),
    ])
    def test_proposal_is_a_new_record_and_the_callers_is_unchanged(self, oxl, unit, call, name):
        o = varied_options()
        before = record(o)
        oxl.script(f"X1::{name}", result=True, out={"options": self.PROPOSAL})
        ok, proposal = call(unit, o)
        assert ok is True and proposal is not o
        expected = dict(before, exposure_time_3d=42, gain_3d=1.5, roi={"x": 1, "y": 1, "width": 2, "height": 2})
        assert record(proposal) == expected
        assert record(o) == before


class TestCallersRecordsUnchanged:
    """The library gets constant records or copies; a caller's record never changes."""

    @pytest.mark.parametrize("call", [
        lambda u, o: u.Capture(o),
        lambda u, o: u.Capture2D(o),
        lambda u, o: u.Capture2D(opts=o),
        lambda u, o: u.AutoWhiteBalance(2, o, PyOXL.ROI(0, 0, 64, 64)),
        lambda u, o: u.SaveCaptureOptionParameters(o),
        lambda u, o: u.GetAutoCaptureSetting(o, PyOXL.ROI()),
        lambda u, o: u.GetAutoHdrCaptureSetting(o),
        lambda u, o: u.GetAutoNoiseRemovalSetting(o),
    ])
    @pytest.mark.parametrize("live", [False, True], ids=["journal", "device"])
    def test_options_unchanged(self, oxl, call, live):
        o = varied_options()
        o.roi = PyOXL.ROI(0, 0, 0, 0)
        o.capture_mode = PyOXL.CaptureMode_Normal
        before = record(o)
        if not live:
            call(X1(), o)
            assert oxl.journal()[0]["args"]["options"] == before
        else:  # the working library, on an open unit
            oxl.disable()
            with open_unit(USB_SERIAL) as x1:
                call(x1, o)
        assert record(o) == before

    def test_region_unchanged(self, oxl, unit):
        r = PyOXL.ROI(1, 2, 3, 4)
        for call in (unit.CheckRoi, unit.AutoAdjustRoi, lambda r: unit.GetAutoCaptureSetting(roi=r),
                     lambda r: unit.AutoWhiteBalance(1, X1_CaptureOptions(), r)):
            call(r)
        assert roi_fields(r) == (1, 2, 3, 4)


# ------------------------------------------------------------ status tuples

IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]


def check_default_options(o):
    return type(o) is X1_CaptureOptions and record(o) == default_record()


def check_default_transform(t):
    return type(t) is X1_CustomTransformOptions and t.coordinate_select == PyOXL.CoordinateSelect_Disabled


# (method, arguments, checks of elements 1.. when the library fails and writes nothing)
UNWRITTEN_CASES = [
    ("GetCustomTransformation", (), [check_default_transform]),
    ("GetCameraResolution", (), [lambda s: type(s) is PyOXL.Size and (s.width, s.height) == (0, 0)]),
    ("GetProjectorTemperature", (), [0.0]),
    ("GetCameraTemperature", (PyOXL.CameraTempSelector_Camera,), [0.0]),
    ("GetExposureTimeRange", (), [0, 0]),
    ("GetGainRange", (), [0.0, 0.0]),
    ("GetGammaRange", (), [0.0, 0.0]),
    ("GetBalanceRatio", (PyOXL.BalanceSelector_Red,), [0.0]),
    ("GetBalanceRange", (PyOXL.BalanceSelector_Red,), [0.0, 0.0]),
    ("GetExtrinsicMatrix", (), [IDENTITY]),
    ("GetIntrinsicParameters", (), [[0.0] * 9, [0.0] * 5]),
    ("LoadCaptureOptionParameters", (), [check_default_options]),
    ("GetAutoCaptureSetting", (), [check_default_options]),
    ("GetAutoHdrCaptureSetting", (), [check_default_options]),
    ("GetAutoNoiseRemovalSetting", (X1_CaptureOptions(),), [check_default_options]),
    ("GetRoiRange", (), [lambda r: type(r) is PyOXL.ROIRange and all(
        getattr(r, f) == 0 for f in ("x_step", "y_step", "width_step", "height_step",
                                     "width_min", "height_min", "width_max", "height_max"))]),
    ("GetProtectiveCoverStatus", (), [lambda s: type(s) is PyOXL.ProtectiveCoverStatus
                                      and s == PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Unknown]),
]

# (method, arguments, scripted out-values, expected elements 1..)
WRITTEN_CASES = [
    ("GetCameraResolution", (), {"size": {"width": 2448, "height": 2048}},
     [lambda s: (s.width, s.height) == (2448, 2048)]),
    ("GetProjectorTemperature", (), {"celsius": 41.3}, [F32(41.3)]),
    ("GetCameraTemperature", (PyOXL.CameraTempSelector_Sensor,), {"celsius": -5.1}, [F32(-5.1)]),
    ("GetExposureTimeRange", (), {"min": 3, "max": 100}, [3, 100]),
    ("GetGainRange", (), {"min": 0.1, "max": 20.0}, [F32(0.1), 20.0]),
    ("GetGammaRange", (), {"min": 0.5, "max": 2.5}, [0.5, 2.5]),
    ("GetBalanceRatio", (PyOXL.BalanceSelector_Green,), {"ratio": 1.7}, [F32(1.7)]),
    ("GetBalanceRange", (PyOXL.BalanceSelector_Blue,), {"min": 0.25, "max": 4.0}, [0.25, 4.0]),
    ("GetExtrinsicMatrix", (), {"matrix": list(range(16))}, [[float(i) for i in range(16)]]),
    ("GetIntrinsicParameters", (), {"camera_matrix": [1370, 0, 639.5, 0, 1370, 511.5, 0, 0, 1],
                                    "distortion": [0.1, -0.2, 0.0, 0.0, 0.05]},
     [[1370.0, 0.0, 639.5, 0.0, 1370.0, 511.5, 0.0, 0.0, 1.0], [F32(0.1), F32(-0.2), 0.0, 0.0, F32(0.05)]]),
    ("LoadCaptureOptionParameters", (), {"options": {"scan_times": 3, "capture_mode": 4}},
     [lambda o: record(o) == dict(default_record(), scan_times=3, capture_mode=4)]),
    ("GetRoiRange", (), {"range": {"x_step": 8, "width_min": 64, "width_max": 1280, "height_max": 1024}},
     [lambda r: (r.x_step, r.y_step, r.width_min, r.width_max, r.height_max) == (8, 0, 64, 1280, 1024)]),
    ("GetProtectiveCoverStatus", (), {"status": 3},
     [lambda s: s == PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Open]),
    ("GetCustomTransformation", (), {"options": {"coordinate_select": 2}},
     [lambda t: t.coordinate_select == PyOXL.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard]),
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
        oxl.script(f"X1::{method}", result=False)
        result = getattr(unit, method)(*args)
        assert type(result) is tuple and result[0] is False
        check_elements(result[1:], expected)

    @pytest.mark.parametrize("method, args, out, expected", WRITTEN_CASES, ids=[c[0] for c in WRITTEN_CASES])
    def test_out_values_the_library_wrote(self, oxl, unit, method, args, out, expected):
        oxl.script(f"X1::{method}", result=True, out=out)
        result = getattr(unit, method)(*args)
        assert type(result) is tuple and result[0] is True
        check_elements(result[1:], expected)

    @pytest.mark.parametrize("method, name, prepared", [
        ("GetExtrinsicMatrix", "matrix", IDENTITY),
        ("GetIntrinsicParameters", "camera_matrix", [0.0] * 9),
        ("GetIntrinsicParameters", "distortion", [0.0] * 5),
        ("GetProtectiveCoverStatus", "status", 0),
        ("GetCameraResolution", "size", {"width": 0, "height": 0}),
        ("LoadCaptureOptionParameters", "options", None),
        ("GetCustomTransformation", "options", {"coordinate_select": 0, "transform": IDENTITY}),
    ])
    def test_out_values_prepared_before_the_call(self, oxl, unit, method, name, prepared):
        getattr(unit, method)()
        seen = oxl.journal(f"X1::{method}")[0][name]
        assert seen == (default_record() if prepared is None else prepared)

    def test_each_call_returns_new_records(self, oxl, unit):
        oxl.script("X1::LoadCaptureOptionParameters", result=True, times=2)
        a, b = unit.LoadCaptureOptionParameters()[1], unit.LoadCaptureOptionParameters()[1]
        a.exposure_time_3d = 99
        assert b.exposure_time_3d == 11


# ------------------------------------------------------------ the interpreter lock

class TestLockReleased:
    @pytest.mark.parametrize("method, call", [
        ("X1::Capture", lambda u: u.Capture()),
        ("X1::Capture", lambda u: u.Capture(X1_CaptureOptions())),
        ("X1::Capture2D", lambda u: u.Capture2D()),
        ("X1::GetPointMap", lambda u: u.GetPointMap()),
        ("X1::GetAutoCaptureSetting", lambda u: u.GetAutoCaptureSetting()),
        ("X1::GetExtrinsicMatrix", lambda u: u.GetExtrinsicMatrix()),
        ("X1::Create", lambda u: X1.Create(PyOXL.SystemFindDevice("x"))),
    ])
    def test_call_blocked_in_the_library_lets_python_run(self, oxl, unit, method, call):
        assert lock_released_during(oxl, method, lambda: call(unit), result=False)


# ------------------------------------------------------------ the virtual devices

class open_unit:
    """Library started, a unit of the device created and opened; undone on exit."""

    def __init__(self, serial):
        self.serial = serial

    def __enter__(self):
        assert PyOXL.SystemInit()
        device = PyOXL.SystemFindDevice(self.serial)
        assert device.IsValid(), PyOXL.GetLastErrorMessage()
        self.x1 = X1.Create(device, PyOXL.CameraID_Left)
        assert self.x1.IsValid(), PyOXL.GetLastErrorMessage()
        assert self.x1.Open(), PyOXL.GetLastErrorMessage()
        return self.x1

    def __exit__(self, *exc):
        try:
            self.x1.Close()
            X1.Destroy(self.x1)
            assert not self.x1.IsValid()
        finally:
            PyOXL.SystemShutdown()


@pytest.fixture
def usb_unit():
    with open_unit(USB_SERIAL) as x1:
        yield x1


@pytest.fixture
def gige_unit():
    with open_unit(GIGE_SERIAL) as x1:
        yield x1


def capture_options():
    o = X1_CaptureOptions()
    o.enable_2d_in_capture = True
    return o


class TestVirtualDevice:
    def test_unit_state(self, usb_unit):
        assert usb_unit.IsOpen() and usb_unit.IsPhysicallyConnected()
        ok, size = usb_unit.GetCameraResolution()
        assert ok and (size.width, size.height) == (1280, 1024)
        ok, low, high = usb_unit.GetExposureTimeRange()
        assert ok and 0 < low < high
        ok, matrix = usb_unit.GetExtrinsicMatrix()
        assert ok and len(matrix) == 16 and matrix[15] == 1.0
        ok, camera_matrix, distortion = usb_unit.GetIntrinsicParameters()
        assert ok and camera_matrix[0] > 0 and camera_matrix[8] == 1.0 and len(distortion) == 5
        usb_unit.Close()
        assert usb_unit.IsOpen() is False
        assert usb_unit.Capture() is False and "open" in PyOXL.GetLastErrorMessage().lower()
        assert usb_unit.Open()

    def test_capture_and_read_results(self, usb_unit):
        assert usb_unit.Capture(capture_options()), PyOXL.GetLastErrorMessage()
        image = usb_unit.GetImage()
        assert image.IsValid()
        pixels = np.asarray(image)
        assert pixels.dtype == np.uint8 and pixels.shape[:2] == (1024, 1280) and pixels.std() > 0

        points = usb_unit.GetPointMap()
        xyz = np.asarray(points)
        assert xyz.shape == (1024, 1280, 3) and xyz.dtype == np.float64
        assert not xyz.flags.owndata  # a view over the library's memory
        valid = np.isfinite(xyz).all(axis=2)
        assert valid.mean() > 0.5
        z = xyz[valid][:, 2]
        assert z.min() >= 300.0 and 300.0 <= np.median(z) <= 900.0  # nothing nearer than the near limit

        depth = np.asarray(usb_unit.GetDepthMap())
        assert depth.shape == (1024, 1280)
        np.testing.assert_allclose(depth[valid], xyz[valid][:, 2], atol=1e-6)
        assert np.isnan(depth[~np.isfinite(xyz).any(axis=2)]).all()

        confidence = np.asarray(usb_unit.GetConfidenceMap())
        assert confidence.shape == (1024, 1280)
        assert 0.0 <= confidence.min() and confidence.max() <= 1.0 and confidence[valid].mean() > 0.5

    def test_options_change_the_capture(self, usb_unit):
        o = capture_options()
        o.truncate_z_min, o.truncate_z_max = 300.0, 900.0  # the working range
        assert usb_unit.Capture(o), PyOXL.GetLastErrorMessage()
        xyz = np.asarray(usb_unit.GetPointMap())
        z = xyz[np.isfinite(xyz).all(axis=2)][:, 2]
        assert len(z) > 100000 and 300.0 <= z.min() and z.max() <= 900.0
        o.truncate_z_max = 700.0
        assert usb_unit.Capture(o), PyOXL.GetLastErrorMessage()
        assert np.nanmax(np.asarray(usb_unit.GetDepthMap())) <= 700.0
        o.roi = PyOXL.ROI(0, 0, 640, 512)
        assert usb_unit.Capture(o), PyOXL.GetLastErrorMessage()
        xyz = np.asarray(usb_unit.GetPointMap())
        outside = np.ones(xyz.shape[:2], dtype=bool)
        outside[:512, :640] = False
        assert np.isnan(xyz[outside]).all() and np.isfinite(xyz[:512, :640]).any()

    def test_capture2d(self, usb_unit):
        assert usb_unit.Capture2D(), PyOXL.GetLastErrorMessage()
        first = np.array(usb_unit.GetImage())
        o = X1_CaptureOptions()
        o.exposure_time_2d = 3
        assert usb_unit.Capture2D(o)
        assert np.asarray(usb_unit.GetImage()).mean() < first.mean()  # shorter exposure, darker picture

    def test_save_results_and_read_them_back(self, usb_unit, tmp_path):
        from plyfile import PlyData
        import tifffile

        assert usb_unit.Capture(capture_options())
        image, points, depth = usb_unit.GetImage(), usb_unit.GetPointMap(), usb_unit.GetDepthMap()

        assert image.SaveImage(str(tmp_path / "c.png"))
        with PILImage.open(tmp_path / "c.png") as saved:
            back = np.asarray(saved)
        pixels = np.asarray(image)
        assert back.shape == pixels.shape
        if pixels.ndim == 3:
            back = back[..., ::-1]  # the library's colour images are BGR
        np.testing.assert_array_equal(back, pixels)

        assert points.SaveWithImage(str(tmp_path / "c.ply"), image)
        vertices = PlyData.read(str(tmp_path / "c.ply"))["vertex"]
        xyz = np.asarray(points)
        valid = xyz[np.isfinite(xyz).all(axis=2)]
        stored = np.column_stack([vertices["x"], vertices["y"], vertices["z"]])
        stored = stored[np.isfinite(stored).all(axis=1)]
        assert len(stored) == len(valid)
        np.testing.assert_allclose(np.sort(stored[:, 2]), np.sort(valid[:, 2]), atol=1e-3)
        assert "red" in vertices.data.dtype.names

        assert depth.SaveDepthMap(str(tmp_path / "d.tiff"), False)
        np.testing.assert_allclose(tifffile.imread(tmp_path / "d.tiff"), np.asarray(depth), rtol=1e-6, equal_nan=True)

        assert usb_unit.SaveEncodedImagesData(str(tmp_path / "raw.tif"))
        with tifffile.TiffFile(tmp_path / "raw.tif") as raw:
            assert len(raw.pages) > 1 and raw.pages[0].shape[:2] == (1024, 1280)

    def test_settings_file_round_trip(self, usb_unit, tmp_path):
        def saved(name):
            assert usb_unit.SaveSettingToFile(str(tmp_path / name)), PyOXL.GetLastErrorMessage()
            with open(tmp_path / name) as f:
                return json.load(f)

        kept = X1_CaptureOptions()
        kept.truncate_z_max = 700.0
        kept.exposure_time_3d = 17
        assert usb_unit.SaveCaptureOptionParameters(kept), PyOXL.GetLastErrorMessage()
        assert usb_unit.SetBandwidth(50.0)
        first = saved("first.json")
        # Settings files write enumerations by their member names.
        written = dict(record(kept), smoothness=kept.smoothness.name.split("_", 1)[1],
                       capture_mode=kept.capture_mode.name.split("_", 1)[1])
        assert first["capture_options"] == written and first["bandwidth_mbps"] == 50.0

        assert usb_unit.SaveCaptureOptionParameters(X1_CaptureOptions()) and usb_unit.SetBandwidth(80.0)
        assert saved("changed.json") != first
        assert usb_unit.LoadSettingFromFile(str(tmp_path / "first.json")), PyOXL.GetLastErrorMessage()
        assert saved("again.json") == first
        assert usb_unit.Capture(), PyOXL.GetLastErrorMessage()  # works with the loaded options
        assert np.nanmax(np.asarray(usb_unit.GetDepthMap())) <= 700.0

        assert usb_unit.LoadSettingFromFile(str(tmp_path / "missing.json")) is False
        assert "missing.json" in PyOXL.GetLastErrorMessage()

    def test_automatic_settings_on_the_device(self, usb_unit):
        o = X1_CaptureOptions()
        before = record(o)
        ok, proposal = usb_unit.GetAutoCaptureSetting(o)
        assert ok, PyOXL.GetLastErrorMessage()
        assert 3 <= proposal.exposure_time_3d <= 100 and record(o) == before

    def test_cover_only_on_the_gige_unit(self, usb_unit):
        assert usb_unit.OpenProtectiveCover() is False
        ok, status = usb_unit.GetProtectiveCoverStatus()
        assert ok is False and status == PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Unknown

    def test_cover_open_and_close(self, gige_unit):
        Status = PyOXL.ProtectiveCoverStatus
        assert gige_unit.OpenProtectiveCover(), PyOXL.GetLastErrorMessage()
        assert gige_unit.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Open)
        assert gige_unit.Capture(capture_options())
        assert gige_unit.CloseProtectiveCover(), PyOXL.GetLastErrorMessage()
        assert gige_unit.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closed)

    def test_gige_unit_captures_with_the_left_camera(self, gige_unit):
        assert gige_unit.OpenProtectiveCover()
        o = capture_options()
        o.truncate_z_min, o.truncate_z_max = 300.0, 900.0
        assert gige_unit.Capture(o), PyOXL.GetLastErrorMessage()
        xyz = np.asarray(gige_unit.GetPointMap())
        z = xyz[np.isfinite(xyz).all(axis=2)][:, 2]
        assert len(z) > 100000 and 300.0 <= z.min() and z.max() <= 900.0

    def test_destroyed_unit_answers_false(self, oxl):
        assert PyOXL.SystemInit()
        try:
            device = PyOXL.SystemFindDevice(USB_SERIAL)
            x1 = X1.Create(device)
            words = handle_of(oxl, x1)
            oxl.script("X1::Create", result=words)
            other = X1.Create(device)  # a second object holding the same handle
            assert other is not x1 and handle_of(oxl, other) == words
            oxl.reset()  # no more scripts: the library answers from here on
            assert other.IsValid() is True
            X1.Destroy(x1)
            for unit in (x1, other):
                assert unit.IsValid() is False and unit.Open() is False and unit.Capture() is False
                assert unit.GetPointMap().IsValid() is False
                assert PyOXL.GetLastError() != 0 and PyOXL.GetLastErrorMessage()
            X1.Destroy(other)  # a second time, through the other object: nothing happens
            assert PyOXL.SystemIsInited()
        finally:
            PyOXL.SystemShutdown()

    def test_two_threads_capture_on_two_units(self):
        with open_unit(USB_SERIAL) as usb, open_unit_keep_system(GIGE_SERIAL) as gige:
            gige.OpenProtectiveCover()
            results = {}

            def run(name, x1):
                results[name] = [x1.Capture(capture_options()) for _ in range(2)]

            workers = [threading.Thread(target=run, args=(n, u)) for n, u in (("usb", usb), ("gige", gige))]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            assert results == {"usb": [True, True], "gige": [True, True]}
            for x1 in (usb, gige):
                z = np.asarray(x1.GetDepthMap())
                assert np.isfinite(z).mean() > 0.3


class open_unit_keep_system(open_unit):
    """Like open_unit inside a started library: does not stop the library."""

    def __enter__(self):
        device = PyOXL.SystemFindDevice(self.serial)
        self.x1 = X1.Create(device, PyOXL.CameraID_Left)
        assert self.x1.Open(), PyOXL.GetLastErrorMessage()
        return self.x1

    def __exit__(self, *exc):
        self.x1.Close()
        X1.Destroy(self.x1)


def test_quickstart_example(tmp_path):
    """The example runs end to end and leaves files that read back."""
    from plyfile import PlyData

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PyOXL.__file__))
    env.pop("OXL_DEVICE_FILE", None)
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "quickstart.py"), str(tmp_path)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    valid = int(re.search(r"(\d+) valid points", run.stdout).group(1))
    vertices = PlyData.read(str(tmp_path / "capture.ply"))["vertex"]
    assert valid > 0 and np.isfinite(vertices["z"]).sum() == valid
    for name in ("capture.png", "capture_depth.png"):
        with PILImage.open(tmp_path / name) as picture:
            assert picture.size == (1280, 1024)
        assert str(tmp_path / name) in run.stdout
