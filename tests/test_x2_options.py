"""X2_CaptureOptions and X2_CustomTransformOptions: defaults, registration
order, attribute conversions, references into the record, HDR accessors and
SetTransform. The record has its own field set, order and limits; what it
shares with the X1 record (bool truth values, float32 narrowing, transform
values in logical row-major order) is checked here through the X2 classes."""
import gc
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import PyOXL
from PyOXL import X2_CaptureOptions, X2_CustomTransformOptions

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
int32s = st.integers(INT32_MIN, INT32_MAX)

# (attribute, default) for every plain field of a new record.
DEFAULTS = [
    ("projector_brightness", 240),
    ("calc_normal", False),
    ("calc_normal_radius", 5),
    ("light_contrast_threshold", 3),
    ("edge_noise_reduction_threshold", 2),
    ("exposure_time_2d", 11),
    ("exposure_time_3d", 11),
    ("gain_2d", 0.0),
    ("gain_3d", 0.0),
    ("hdr_exposure_times", 0),
    ("gamma_2d", 1.0),
    ("gamma_3d", 1.0),
    ("use_projector_capturing_2d_image", True),
    ("use_auto_noise_removal", True),
    ("noise_removal_distance", 0.0),
    ("noise_removal_point_number", 40),
    ("downsample_distance", 0.0),
    ("confidence_threshold", 0.0),
    ("scan_times", 1),
    ("bilateral_filter_kernal_size", 0),
    ("bilateral_filter_depth_sigma", 0.0),
    ("bilateral_filter_space_sigma", 0.0),
    ("line_scanner_scan_time_ms", 1000),
    ("line_scanner_exposure_time_us", 300),
    ("line_scanner_min_distance", 0),
    ("line_scanner_max_distance", 0),
    ("correspond2d", False),
    ("line_scanner_laser_position", 32768),
    ("use_auto_bilateral_filter", True),
    ("reflection_filter_threshold", 0),
    ("smooth_sigma", 1.75),
    ("enable_2d_in_capture", True),
    ("pointcloud_completion", False),
    ("line_scanner_brightness_threshold", 5),
]
# (attribute, enumeration, default member value)
ENUM_DEFAULTS = [
    ("transform_to_camera", PyOXL.CameraID, 1),
    ("projector_color", PyOXL.ProjectorColor, 4),
    ("smoothness", PyOXL.SmoothnessLevel, 0),
    ("capture_mode", PyOXL.CaptureMode, 2),
]

INT32_FIELDS = [n for n, d in DEFAULTS if type(d) is int and n not in ("calc_normal_radius", "line_scanner_laser_position")]
FLOAT32_FIELDS = ["gain_2d", "gain_3d", "gamma_2d", "gamma_3d"]
FLOAT64_FIELDS = [n for n, d in DEFAULTS if type(d) is float and n not in FLOAT32_FIELDS]
BOOL_FIELDS = [n for n, d in DEFAULTS if type(d) is bool]

MEMBER_ORDER = [
    "__init__",
    "transform_to_camera", "projector_brightness", "calc_normal", "calc_normal_radius", "light_contrast_threshold",
    "edge_noise_reduction_threshold", "use_auto_noise_removal", "noise_removal_distance",
    "noise_removal_point_number", "exposure_time_2d", "exposure_time_3d", "gain_2d", "gain_3d",
    "hdr_exposure_times", "use_projector_capturing_2d_image", "correspond2d", "smoothness", "downsample_distance",
    "scan_times", "use_auto_bilateral_filter", "bilateral_filter_kernal_size", "bilateral_filter_depth_sigma",
    "bilateral_filter_space_sigma", "line_scanner_scan_time_ms", "line_scanner_exposure_time_us",
    "line_scanner_min_distance", "line_scanner_max_distance", "line_scanner_laser_position",
    "line_scanner_brightness_threshold", "reflection_filter_threshold", "smooth_sigma", "roi",
    "enable_2d_in_capture", "pointcloud_completion",
    "GetHDRExposureTimeContent", "SetHDRExposureTimeContent", "GetHDRGainContent", "SetHDRGainContent",
    "GetHDRProjectorBrightnessContent", "SetHDRProjectorBrightnessContent", "SetHDRScanTimesContent",
    "GetHDRScanTimesContent",
    "gamma_2d", "gamma_3d", "projector_color", "capture_mode", "confidence_threshold",
]

# HDR accessors: (getter, setter, defaults of entries 0..2, lowest and highest accepted value).
HDR = {
    "exposure_time": ("GetHDRExposureTimeContent", "SetHDRExposureTimeContent", (11, 20, 50), 3, 100),
    "gain": ("GetHDRGainContent", "SetHDRGainContent", (0.0, 0.0, 0.0), 0.0, 20.0),
    "scan_times": ("GetHDRScanTimesContent", "SetHDRScanTimesContent", (1, 1, 1), 1, 8),
    "brightness": ("GetHDRProjectorBrightnessContent", "SetHDRProjectorBrightnessContent", (240, 240, 240), 1, 240),
}
INT_HDR = ["exposure_time", "scan_times", "brightness"]


def entries(opts, kind):
    getter = getattr(opts, HDR[kind][0])
    return [getter(i) for i in range(3)]


class TestCaptureOptionsRecord:
    @pytest.mark.parametrize("name, default", DEFAULTS)
    def test_default(self, name, default):
        value = getattr(X2_CaptureOptions(), name)
        assert value == default and type(value) is type(default)

    @pytest.mark.parametrize("name, enum, value", ENUM_DEFAULTS)
    def test_enumeration_defaults(self, name, enum, value):
        got = getattr(X2_CaptureOptions(), name)
        assert isinstance(got, enum) and int(got) == value

    def test_named_defaults_and_region(self):
        o = X2_CaptureOptions()
        assert o.transform_to_camera == PyOXL.CameraID_Left
        assert o.projector_color == PyOXL.ProjectorColor_Blue and o.capture_mode == PyOXL.CaptureMode_Normal
        assert isinstance(o.roi, PyOXL.ROI) and (o.roi.x, o.roi.y, o.roi.width, o.roi.height) == (0, 0, 0, 0)

    def test_exactly_the_record_fields_are_attributes(self):
        names = {n for n, _ in DEFAULTS} | {n for n, _, _ in ENUM_DEFAULTS} | {"roi"}
        assert len(names) == 39
        public = {n for n in dir(X2_CaptureOptions) if not n.startswith("_") and not n[0].isupper()}
        assert public == names

    @pytest.mark.parametrize("cls, order", [
        (X2_CaptureOptions, MEMBER_ORDER),
        (X2_CustomTransformOptions, ["__init__", "coordinate_select", "SetTransform"]),
    ])
    def test_members_registered_in_order(self, cls, order):
        assert [n for n in cls.__dict__ if n == "__init__" or not n.startswith("_")] == order

    def test_signature_texts(self):
        # Every type the record names is registered before it.
        assert "-> PyOXL.SmoothnessLevel" in X2_CaptureOptions.smoothness.fget.__doc__
        assert "-> PyOXL.CameraID" in X2_CaptureOptions.transform_to_camera.fget.__doc__
        assert X2_CaptureOptions.GetHDRGainContent.__doc__.strip() == \
            "GetHDRGainContent(self: PyOXL.X2_CaptureOptions, arg0: int) -> float"
        assert "arg0: numpy.ndarray[numpy.float64]" in X2_CustomTransformOptions.SetTransform.__doc__

    def test_no_constructor_arguments_and_independent_objects(self):
        with pytest.raises(TypeError):
            X2_CaptureOptions(1)
        with pytest.raises(TypeError):
            X2_CustomTransformOptions(PyOXL.CoordinateSelect_CameraLeft)
        a, b = X2_CaptureOptions(), X2_CaptureOptions()
        a.line_scanner_laser_position = 7
        a.SetHDRScanTimesContent(1, 8)
        assert b.line_scanner_laser_position == 32768 and b.GetHDRScanTimesContent(1) == 1


class TestAttributeConversions:
    @pytest.mark.parametrize("name", INT32_FIELDS)
    def test_int32_fields(self, name):
        o = X2_CaptureOptions()
        for value in (INT32_MIN, -1, INT32_MAX):
            setattr(o, name, value)
            assert getattr(o, name) == value
        for bad in (2.5, INT32_MAX + 1, INT32_MIN - 1, "3", None):
            with pytest.raises(TypeError):
                setattr(o, name, bad)
            assert getattr(o, name) == INT32_MAX

    @pytest.mark.parametrize("name, top, default", [
        ("calc_normal_radius", 2**32 - 1, 5), ("line_scanner_laser_position", 65535, 32768)])
    def test_unsigned_fields(self, name, top, default):
        o = X2_CaptureOptions()
        for bad in (-1, top + 1, 2.0):
            with pytest.raises(TypeError):
                setattr(o, name, bad)
            assert getattr(o, name) == default
        for value in (0, top):
            setattr(o, name, value)
            assert getattr(o, name) == value

    @pytest.mark.parametrize("name", FLOAT32_FIELDS + FLOAT64_FIELDS)
    def test_float_fields(self, name):
        o = X2_CaptureOptions()
        setattr(o, name, 0.1)
        assert getattr(o, name) == (0.10000000149011612 if name in FLOAT32_FIELDS else 0.1)
        setattr(o, name, -3)
        assert getattr(o, name) == -3.0
        with pytest.raises(TypeError):
            setattr(o, name, "1.0")
        assert getattr(o, name) == -3.0

    @pytest.mark.parametrize("name", BOOL_FIELDS)
    def test_bool_fields_take_truth_values(self, name):
        o = X2_CaptureOptions()
        for value, expected in ((True, True), (0, False), (1, True), (None, False), (np.bool_(True), True)):
            setattr(o, name, value)
            assert getattr(o, name) is expected

    @pytest.mark.parametrize("name, good, bads", [
        ("transform_to_camera", PyOXL.CameraID_Right, [2, None, PyOXL.ProjectorColor_Red]),
        ("projector_color", PyOXL.ProjectorColor_White, [8, PyOXL.CameraID_Left]),
        ("smoothness", PyOXL.SmoothnessLevel_Strong, [3, PyOXL.CaptureMode_Fast]),
        ("capture_mode", PyOXL.CaptureMode_Fast, [1, PyOXL.SmoothnessLevel_Weak]),
        ("roi", PyOXL.ROI(1, 2, 3, 4), [None, (1, 2, 3, 4), PyOXL.Size(1, 2)]),
    ])
    def test_typed_fields(self, name, good, bads):
        o = X2_CaptureOptions()
        before = getattr(o, name)
        snapshot = int(before) if name != "roi" else (before.x, before.width)
        for bad in bads:
            with pytest.raises(TypeError):
                setattr(o, name, bad)
        assert (int(getattr(o, name)) if name != "roi" else (o.roi.x, o.roi.width)) == snapshot
        setattr(o, name, good)
        if name == "roi":
            good.width = 99  # the record holds its own copy
            assert (o.roi.x, o.roi.y, o.roi.width, o.roi.height) == (1, 2, 3, 4)
        else:
            assert getattr(o, name) == good


class TestReferencesIntoTheRecord:
    def test_roi_refers_to_the_field_and_keeps_the_record_alive(self):
        o = X2_CaptureOptions()
        r = o.roi
        r.width = 640
        assert o.roi.width == 640
        del o
        gc.collect()
        r.height = 480
        assert (r.width, r.height) == (640, 480)

    @pytest.mark.parametrize("name, new", [
        ("capture_mode", PyOXL.CaptureMode_Fast),
        ("transform_to_camera", PyOXL.CameraID_Right),
        ("projector_color", PyOXL.ProjectorColor_Red),
        ("smoothness", PyOXL.SmoothnessLevel_Normal),
    ])
    def test_enumeration_value_follows_the_field(self, name, new):
        o = X2_CaptureOptions()
        seen = getattr(o, name)
        setattr(o, name, new)
        assert seen == new
        del o
        gc.collect()
        assert seen == new

    def test_coordinate_select(self):
        t = X2_CustomTransformOptions()
        seen = t.coordinate_select
        assert seen == PyOXL.X2CustomTransformCoordinate.CoordinateSelect_Disabled
        t.coordinate_select = PyOXL.X2CustomTransformCoordinate.CoordinateSelect_CameraRight
        assert int(seen) == 2
        for bad in (1, None, PyOXL.X1CustomTransformCoordinate.CoordinateSelect_Camera):
            with pytest.raises(TypeError):
                t.coordinate_select = bad
        assert int(t.coordinate_select) == 2


class TestHdrAccessors:
    @pytest.mark.parametrize("kind", HDR)
    def test_defaults_and_bad_indices(self, kind):
        getter, setter, defaults, low, _ = HDR[kind]
        o = X2_CaptureOptions()
        assert entries(o, kind) == list(defaults)
        for index in (3, -1, INT32_MAX, INT32_MIN):
            answer = getattr(o, getter)(index)
            assert answer == -1 and type(answer) is type(defaults[0])
            assert getattr(o, setter)(index, low) is False
        for index in (2**31, 1.0, None):
            with pytest.raises(TypeError):
                getattr(o, getter)(index)
            with pytest.raises(TypeError):
                getattr(o, setter)(index, low)
        assert entries(o, kind) == list(defaults)

    @pytest.mark.parametrize("kind, index, value, ok", [
        ("exposure_time", 1, 2, False), ("exposure_time", 1, 3, True), ("exposure_time", 1, 100, True),
        ("exposure_time", 1, 101, False), ("exposure_time", 3, 50, False),
        ("scan_times", 0, 0, False), ("scan_times", 0, 1, True), ("scan_times", 0, 8, True),
        ("scan_times", 0, 9, False),
        ("brightness", 2, 0, False), ("brightness", 2, 1, True), ("brightness", 2, 240, True),
        ("brightness", 2, 241, False),
        ("gain", 0, 20.0, True), ("gain", 0, 20.0000001, True), ("gain", 0, -0.5, False),
        ("gain", 0, 20.01, False), ("gain", 0, math.nan, False), ("gain", 0, math.inf, False),
    ])
    def test_setter_boundaries(self, kind, index, value, ok):
        getter, setter, defaults, _, _ = HDR[kind]
        o = X2_CaptureOptions()
        assert getattr(o, setter)(index, value) is ok
        expected = list(defaults)
        if ok:
            expected[index] = float(np.float32(value)) if kind == "gain" else value
        assert entries(o, kind) == expected

    @pytest.mark.parametrize("kind", INT_HDR)
    @given(index=st.one_of(st.integers(-3, 5), int32s), value=st.one_of(st.integers(-2, 250), int32s))
    def test_int_setter_rule(self, kind, index, value):
        getter, setter, defaults, low, high = HDR[kind]
        o = X2_CaptureOptions()
        ok = 0 <= index <= 2 and low <= value <= high
        assert getattr(o, setter)(index, value) is ok
        expected = list(defaults)
        if ok:
            expected[index] = value
        assert entries(o, kind) == expected

    def test_int_value_must_fit_int32(self):
        o = X2_CaptureOptions()
        for setter in ("SetHDRExposureTimeContent", "SetHDRScanTimesContent", "SetHDRProjectorBrightnessContent"):
            with pytest.raises(TypeError):
                getattr(o, setter)(0, 2**31)
            with pytest.raises(TypeError):
                getattr(o, setter)(0, 3.0)


class TestCustomTransformOptions:
    """What SetTransform stored is seen in the record that
    SetCustomTransformation hands the library (the journal)."""

    @staticmethod
    def stored(oxl, t):
        PyOXL.X2().SetCustomTransformation(t)  # an empty unit: the library records, then refuses
        (args,) = oxl.journal("X2::SetCustomTransformation")
        return args["options"]["transform"], args["options"]["coordinate_select"]

    def test_default_record(self, oxl):
        assert self.stored(oxl, X2_CustomTransformOptions()) == (list(np.eye(4).ravel()), 0)

    @pytest.mark.parametrize("make", [
        lambda v: v.reshape(4, 4),
        lambda v: v.reshape(4, 4).tolist(),
        lambda v: v.astype(np.int64),
        lambda v: np.concatenate([v, [99.0]]),
        lambda v: v.reshape(4, 4).T.copy().T,  # a transposed (non-contiguous) view: logical order
    ], ids=["4x4", "nested-list", "int64", "longer", "transposed-view"])
    def test_values_in_row_major_order(self, oxl, make):
        t = X2_CustomTransformOptions()
        t.coordinate_select = PyOXL.X2CustomTransformCoordinate.CoordinateSelect_CaliBoard
        assert t.SetTransform(make(np.arange(16.0))) is None
        assert self.stored(oxl, t) == (list(np.arange(16.0)), 3)

    @pytest.mark.parametrize("bad, error", [
        (np.arange(15.0), ValueError), (np.zeros((0, 16)), ValueError), (None, ValueError),
        ("abc", TypeError), ([[1, 2], [3]], TypeError),
    ])
    def test_refused_arrays_change_nothing(self, oxl, bad, error):
        t = X2_CustomTransformOptions()
        t.SetTransform(np.full(16, 2.0))
        with pytest.raises(error):
            t.SetTransform(bad)
        assert self.stored(oxl, t)[0] == [2.0] * 16
