"""X1_CaptureOptions and X1_CustomTransformOptions: defaults, attribute
conversions, references into the record, HDR accessors and SetTransform."""
import gc
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import PyOXL
from PyOXL import X1_CaptureOptions, X1_CustomTransformOptions

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
int32s = st.integers(INT32_MIN, INT32_MAX)

# (attribute, default) for every plain field of a new record.
DEFAULTS = [
    ("calc_normal", False),
    ("transform_to_camera", True),
    ("filter_range", 0),
    ("use_auto_noise_removal", True),
    ("noise_removal_distance", 0.0),
    ("noise_removal_point_number", 40),
    ("light_contrast_threshold", 3),
    ("phase_filter_range", 0),
    ("exposure_time_2d", 11),
    ("exposure_time_3d", 11),
    ("projector_brightness", 240),
    ("gain_2d", 0.0),
    ("gain_3d", 0.0),
    ("hdr_exposure_times", 0),
    ("calc_normal_radius", 5),
    ("gamma_2d", 1.0),
    ("gamma_3d", 1.0),
    ("use_projector_capturing_2d_image", True),
    ("downsample_distance", 0.0),
    ("confidence_threshold", 0.0),
    ("truncate_z_min", -9999.0),
    ("truncate_z_max", 9999.0),
    ("bilateral_filter_kernal_size", 0),
    ("bilateral_filter_depth_sigma", 0.0),
    ("bilateral_filter_space_sigma", 0.0),
    ("scan_times", 1),
    ("use_auto_bilateral_filter", True),
    ("reflection_filter_threshold", 0),
    ("smooth_sigma", 1.75),
    ("enable_2d_in_capture", True),
]

INT32_FIELDS = [
    "filter_range", "noise_removal_point_number", "light_contrast_threshold", "phase_filter_range",
    "exposure_time_2d", "exposure_time_3d", "projector_brightness", "hdr_exposure_times",
    "bilateral_filter_kernal_size", "scan_times", "reflection_filter_threshold",
]
FLOAT32_FIELDS = ["gain_2d", "gain_3d", "gamma_2d", "gamma_3d"]
FLOAT64_FIELDS = [
    "noise_removal_distance", "downsample_distance", "confidence_threshold", "truncate_z_min",
    "truncate_z_max", "bilateral_filter_depth_sigma", "bilateral_filter_space_sigma", "smooth_sigma",
]
BOOL_FIELDS = [
    "calc_normal", "transform_to_camera", "use_auto_noise_removal", "use_projector_capturing_2d_image",
    "use_auto_bilateral_filter", "enable_2d_in_capture",
]

# Registration order of the class's members.
MEMBER_ORDER = [
    "__init__",
    "calc_normal", "calc_normal_radius", "light_contrast_threshold", "transform_to_camera", "filter_range",
    "use_auto_noise_removal", "noise_removal_distance", "noise_removal_point_number", "phase_filter_range",
    "projector_brightness", "exposure_time_2d", "exposure_time_3d", "gain_2d", "gain_3d", "gamma_2d",
    "gamma_3d", "hdr_exposure_times", "use_projector_capturing_2d_image", "smoothness",
    "downsample_distance", "scan_times", "truncate_z_min", "truncate_z_max", "use_auto_bilateral_filter",
    "bilateral_filter_kernal_size", "bilateral_filter_depth_sigma", "bilateral_filter_space_sigma",
    "reflection_filter_threshold", "smooth_sigma", "enable_2d_in_capture",
    "GetHDRExposureTimeContent", "SetHDRExposureTimeContent", "GetHDRGainContent", "SetHDRGainContent",
    "GetHDRScanTimesContent", "SetHDRScanTimesContent", "GetHDRProjectorBrightnessContent",
    "SetHDRProjectorBrightnessContent",
    "capture_mode", "confidence_threshold", "roi",
]

# HDR accessors: (getter, setter, defaults of entries 0..2, lowest and highest accepted value).
HDR = {
    "exposure_time": ("GetHDRExposureTimeContent", "SetHDRExposureTimeContent", (11, 20, 50), 3, 100),
    "gain": ("GetHDRGainContent", "SetHDRGainContent", (0.0, 0.0, 0.0), 0.0, 20.0),
    "scan_times": ("GetHDRScanTimesContent", "SetHDRScanTimesContent", (1, 1, 1), 2, 4),
    "brightness": ("GetHDRProjectorBrightnessContent", "SetHDRProjectorBrightnessContent", (240, 240, 240), 1, 240),
}
INT_HDR = ["exposure_time", "scan_times", "brightness"]
# The record's array fields behind the HDR accessors: hdr_<name>_content.
HDR_ARRAY_FIELDS = ["exposure_time", "gain", "scan_times", "projector_brightness"]


def entries(opts, kind):
    getter = getattr(opts, HDR[kind][0])
    return [getter(i) for i in range(3)]


# ---------------------------------------------------------------- the record

class TestCaptureOptionsRecord:
    @pytest.mark.parametrize("name, default", DEFAULTS)
    def test_default(self, name, default):
        value = getattr(X1_CaptureOptions(), name)
        assert value == default and type(value) is type(default)

    def test_enumeration_and_region_defaults(self):
        o = X1_CaptureOptions()
        assert o.capture_mode == PyOXL.CaptureMode.CaptureMode_Normal and int(o.capture_mode) == 2
        assert o.smoothness == PyOXL.SmoothnessLevel.SmoothnessLevel_Off and int(o.smoothness) == 0
        assert isinstance(o.capture_mode, PyOXL.CaptureMode)
        assert isinstance(o.smoothness, PyOXL.SmoothnessLevel)
        assert isinstance(o.roi, PyOXL.ROI)
        assert (o.roi.x, o.roi.y, o.roi.width, o.roi.height) == (0, 0, 0, 0)

    def test_exactly_the_record_fields_are_attributes(self, oxl):
        """The attributes are the fields of the library's record, as its
        journal lists them, but for the four HDR arrays (reached only through
        accessors)."""
        PyOXL.X1().Capture(X1_CaptureOptions())
        (seen,) = oxl.journal("X1::Capture")
        library_fields = set(seen["options"]) - {f"hdr_{kind}_content" for kind in HDR_ARRAY_FIELDS}
        public = {n for n in dir(X1_CaptureOptions) if not n.startswith("_") and not n[0].isupper()}
        assert public == library_fields
        assert {n for n, _ in DEFAULTS} | {"smoothness", "capture_mode", "roi"} == library_fields

    def test_members_registered_in_order(self):
        members = [n for n in X1_CaptureOptions.__dict__ if n == "__init__" or not n.startswith("_")]
        assert members == MEMBER_ORDER

    def test_signature_texts(self):
        # The capture enumerations are registered after the record, the region before it.
        assert "-> OXL::SmoothnessLevel" in X1_CaptureOptions.smoothness.fget.__doc__
        assert "-> OXL::CaptureMode" in X1_CaptureOptions.capture_mode.fget.__doc__
        assert "-> PyOXL.ROI" in X1_CaptureOptions.roi.fget.__doc__
        assert "arg0: numpy.ndarray[numpy.float64]" in X1_CustomTransformOptions.SetTransform.__doc__

    def test_no_constructor_arguments(self):
        with pytest.raises(TypeError):
            X1_CaptureOptions(1)
        with pytest.raises(TypeError):
            X1_CustomTransformOptions(PyOXL.CoordinateSelect_Camera)

    def test_objects_are_independent(self):
        a, b = X1_CaptureOptions(), X1_CaptureOptions()
        a.exposure_time_3d = 33
        a.SetHDRGainContent(1, 5.0)
        assert b.exposure_time_3d == 11 and b.GetHDRGainContent(1) == 0.0


class TestAttributeConversions:
    @pytest.mark.parametrize("name", INT32_FIELDS)
    @pytest.mark.parametrize("value", [INT32_MIN, -1, 0, INT32_MAX])
    def test_int32_field_takes_int32(self, name, value):
        o = X1_CaptureOptions()
        setattr(o, name, value)
        assert getattr(o, name) == value

    @pytest.mark.parametrize("name", INT32_FIELDS)
    @pytest.mark.parametrize("bad", [2.5, 1.0, INT32_MAX + 1, INT32_MIN - 1, "3", None])
    def test_int32_field_refuses(self, name, bad):
        o = X1_CaptureOptions()
        before = getattr(o, name)
        with pytest.raises(TypeError):
            setattr(o, name, bad)
        assert getattr(o, name) == before

    @pytest.mark.parametrize("value, ok", [(0, True), (2**32 - 1, True), (-1, False), (2**32, False), (2.0, False)])
    def test_uint32_calc_normal_radius(self, value, ok):
        o = X1_CaptureOptions()
        if ok:
            o.calc_normal_radius = value
            assert o.calc_normal_radius == value
        else:
            with pytest.raises(TypeError):
                o.calc_normal_radius = value
            assert o.calc_normal_radius == 5

    @pytest.mark.parametrize("name", FLOAT32_FIELDS)
    def test_float32_field_narrows(self, name):
        o = X1_CaptureOptions()
        setattr(o, name, 0.1)
        assert getattr(o, name) == 0.10000000149011612
        setattr(o, name, 7)  # an int is taken
        assert getattr(o, name) == 7.0

    @pytest.mark.parametrize("name", FLOAT64_FIELDS)
    def test_float64_field_keeps_double(self, name):
        o = X1_CaptureOptions()
        setattr(o, name, 0.1)
        assert getattr(o, name) == 0.1
        setattr(o, name, -3)
        assert getattr(o, name) == -3.0

    @pytest.mark.parametrize("name", FLOAT32_FIELDS + FLOAT64_FIELDS)
    def test_float_field_refuses_text(self, name):
        o = X1_CaptureOptions()
        before = getattr(o, name)
        with pytest.raises(TypeError):
            setattr(o, name, "1.0")
        assert getattr(o, name) == before

    @pytest.mark.parametrize("name", BOOL_FIELDS)
    @pytest.mark.parametrize("value, expected", [
        (True, True), (False, False), (1, True), (0, False), (None, False),
        (np.bool_(True), True), (np.bool_(False), False),
    ])
    def test_bool_field_truth_values(self, name, value, expected):
        o = X1_CaptureOptions()
        setattr(o, name, not expected)
        setattr(o, name, value)
        assert getattr(o, name) is expected

    @pytest.mark.parametrize("name, bad", [
        ("smoothness", 1),
        ("smoothness", PyOXL.CaptureMode.CaptureMode_Fast),
        ("capture_mode", 1),
        ("capture_mode", PyOXL.SmoothnessLevel.SmoothnessLevel_Weak),
        ("capture_mode", None),
        ("roi", None),
        ("roi", (1, 2, 3, 4)),
        ("roi", PyOXL.Size(1, 2)),
    ])
    def test_typed_fields_refuse_other_types(self, name, bad):
        o = X1_CaptureOptions()
        with pytest.raises(TypeError):
            setattr(o, name, bad)

    def test_enumeration_fields_take_their_members(self):
        o = X1_CaptureOptions()
        o.capture_mode = PyOXL.CaptureMode_Fast
        o.smoothness = PyOXL.SmoothnessLevel_Strong
        assert int(o.capture_mode) == 1 and int(o.smoothness) == 3
        o.capture_mode = PyOXL.CaptureMode(3)  # any 32-bit value the enumeration holds
        assert int(o.capture_mode) == 3

    def test_roi_assignment_copies_the_values(self):
        o = X1_CaptureOptions()
        r = PyOXL.ROI(10, 20, 300, 400)
        o.roi = r
        r.width = 1  # the record holds its own copy
        assert (o.roi.x, o.roi.y, o.roi.width, o.roi.height) == (10, 20, 300, 400)


class TestReferencesIntoTheRecord:
    def test_roi_refers_to_the_field(self):
        o = X1_CaptureOptions()
        o.roi.width = 640
        assert o.roi.width == 640
        r = o.roi
        r.height = 480
        assert o.roi.height == 480

    def test_roi_keeps_the_record_alive(self):
        o = X1_CaptureOptions()
        o.roi = PyOXL.ROI(1, 2, 3, 4)
        r = o.roi
        del o
        gc.collect()
        assert (r.x, r.y, r.width, r.height) == (1, 2, 3, 4)
        r.x = 9
        assert r.x == 9

    @pytest.mark.parametrize("name, new", [
        ("capture_mode", PyOXL.CaptureMode.CaptureMode_Fast),
        ("smoothness", PyOXL.SmoothnessLevel.SmoothnessLevel_Normal),
    ])
    def test_enumeration_value_follows_the_field(self, name, new):
        o = X1_CaptureOptions()
        seen = getattr(o, name)
        setattr(o, name, new)
        assert seen == new
        del o
        gc.collect()
        assert seen == new  # still readable: it keeps the record alive

    def test_coordinate_select_follows_the_field(self):
        t = X1_CustomTransformOptions()
        seen = t.coordinate_select
        assert seen == PyOXL.X1CustomTransformCoordinate.CoordinateSelect_Disabled
        t.coordinate_select = PyOXL.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
        assert seen == PyOXL.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
        del t
        gc.collect()
        assert int(seen) == 2


# ------------------------------------------------------------- HDR accessors

class TestHdrAccessors:
    @pytest.mark.parametrize("kind", HDR)
    def test_defaults(self, kind):
        assert entries(X1_CaptureOptions(), kind) == list(HDR[kind][2])

    @pytest.mark.parametrize("kind", HDR)
    @pytest.mark.parametrize("index", [3, 4, -1, -2, INT32_MAX, INT32_MIN])
    def test_index_outside_zero_to_two(self, kind, index):
        getter, setter, defaults, low, _ = HDR[kind]
        o = X1_CaptureOptions()
        answer = getattr(o, getter)(index)
        assert answer == -1 and type(answer) is type(defaults[0])
        assert getattr(o, setter)(index, low) is False
        assert entries(o, kind) == list(defaults)

    @pytest.mark.parametrize("kind", HDR)
    @pytest.mark.parametrize("index", [2**31, -(2**31) - 1, 1.0, "1", None])
    def test_index_must_be_an_int32(self, kind, index):
        getter, setter, _, low, _ = HDR[kind]
        o = X1_CaptureOptions()
        with pytest.raises(TypeError):
            getattr(o, getter)(index)
        with pytest.raises(TypeError):
            getattr(o, setter)(index, low)

    @pytest.mark.parametrize("kind", INT_HDR)
    @pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 3.0])
    def test_int_value_must_be_an_int32(self, kind, value):
        o = X1_CaptureOptions()
        with pytest.raises(TypeError):
            getattr(o, HDR[kind][1])(0, value)
        assert entries(o, kind) == list(HDR[kind][2])

    @pytest.mark.parametrize("kind, index, value, ok", [
        ("exposure_time", 1, 2, False), ("exposure_time", 1, 3, True), ("exposure_time", 1, 100, True),
        ("exposure_time", 1, 101, False), ("exposure_time", 3, 50, False),
        ("scan_times", 0, 1, False), ("scan_times", 0, 2, True), ("scan_times", 0, 4, True),
        ("scan_times", 0, 5, False),
        ("brightness", 2, 0, False), ("brightness", 2, 1, True), ("brightness", 2, 240, True),
        ("brightness", 2, 241, False),
        ("gain", 0, 20.0, True), ("gain", 0, 0.0, True), ("gain", 0, -0.5, False),
        ("gain", 0, 20.01, False), ("gain", 0, math.nan, False), ("gain", 0, math.inf, False),
        ("gain", 0, -0.0, True),
    ])
    def test_setter_boundaries(self, kind, index, value, ok):
        getter, setter, defaults, _, _ = HDR[kind]
        o = X1_CaptureOptions()
        assert getattr(o, setter)(index, value) is ok
        expected = list(defaults)
        if ok:
            expected[index] = value
        # repr tells -0.0 from 0.0 (and 3 from 3.0), which == does not
        assert [repr(v) for v in entries(o, kind)] == [repr(v) for v in expected]

    def test_gain_narrows_to_float32_before_the_test(self):
        o = X1_CaptureOptions()
        assert o.SetHDRGainContent(0, 20.0000001) is True
        assert o.GetHDRGainContent(0) == 20.0
        assert o.SetHDRGainContent(1, 0.1) is True
        assert o.GetHDRGainContent(1) == 0.10000000149011612
        assert o.SetHDRGainContent(2, 3) is True  # an int is taken as a float
        assert o.GetHDRGainContent(5) == -1.0 and type(o.GetHDRGainContent(5)) is float

    def test_entries_are_separate(self):
        o = X1_CaptureOptions()
        assert o.SetHDRExposureTimeContent(0, 99) and o.SetHDRProjectorBrightnessContent(1, 7)
        assert entries(o, "exposure_time") == [99, 20, 50]
        assert entries(o, "brightness") == [240, 7, 240]
        assert entries(o, "scan_times") == [1, 1, 1] and entries(o, "gain") == [0.0, 0.0, 0.0]

    @pytest.mark.parametrize("kind", INT_HDR)
    @given(index=st.one_of(st.integers(-3, 5), int32s), value=st.one_of(st.integers(-2, 250), int32s))
    def test_int_setter_rule(self, kind, index, value):
        getter, setter, defaults, low, high = HDR[kind]
        o = X1_CaptureOptions()
        ok = 0 <= index <= 2 and low <= value <= high
        assert getattr(o, setter)(index, value) is ok
        expected = list(defaults)
        if ok:
            expected[index] = value
        assert entries(o, kind) == expected

    @given(index=st.integers(-4, 6), value=st.one_of(st.floats(-1.0, 21.0), st.floats()))
    def test_gain_setter_rule(self, index, value):
        with np.errstate(over="ignore"):
            narrowed = float(np.float32(value))  # the value as the record's float32 holds it
        ok = 0 <= index <= 2 and 0.0 <= narrowed <= 20.0
        o = X1_CaptureOptions()
        assert o.SetHDRGainContent(index, value) is ok
        expected = [0.0, 0.0, 0.0]
        if ok:
            expected[index] = narrowed
        assert entries(o, "gain") == expected


# ------------------------------------------------------------- SetTransform

class TestCustomTransformOptions:
    """The matrix has no Python reader: what SetTransform stored is seen in
    the record that SetCustomTransformation hands the library (the journal)."""

    @staticmethod
    def stored(oxl, t):
        PyOXL.X1().SetCustomTransformation(t)  # an empty unit: the library records, then refuses
        (args,) = oxl.journal("X1::SetCustomTransformation")
        return args["options"]["transform"], args["options"]["coordinate_select"]

    def test_default_record(self, oxl):
        t = X1_CustomTransformOptions()
        assert t.coordinate_select == PyOXL.X1CustomTransformCoordinate.CoordinateSelect_Disabled
        assert self.stored(oxl, t) == (list(np.eye(4).ravel()), 0)

    @pytest.mark.parametrize("make", [
        lambda v: v.reshape(4, 4),
        lambda v: v,
        lambda v: v.reshape(4, 4).tolist(),
        lambda v: v.tolist(),
        lambda v: v.astype(np.int32).reshape(4, 4),
        lambda v: v.astype(np.float32),
        lambda v: v.reshape(2, 2, 4),
        lambda v: np.concatenate([v, [99.0, 98.0]]),  # only the first sixteen count
        lambda v: np.concatenate([v, np.full(8, -1.0)]).reshape(4, 6),
    ], ids=["4x4", "flat", "nested-list", "flat-list", "int32", "float32", "3d", "longer", "4x6"])
    def test_values_in_row_major_order(self, oxl, make):
        t = X1_CustomTransformOptions()
        t.coordinate_select = PyOXL.X1CustomTransformCoordinate.CoordinateSelect_Camera
        assert t.SetTransform(make(np.arange(16.0))) is None
        assert self.stored(oxl, t) == (list(np.arange(16.0)), 1)  # coordinate_select untouched

    @pytest.mark.parametrize("view", [
        lambda a: a.reshape(4, 4).T,
        lambda a: a[::-1],
        lambda a: np.arange(32.0)[::2],
        lambda a: np.arange(64.0).reshape(8, 8)[::2, 1::2],
        lambda a: np.asfortranarray(a.reshape(4, 4)),
    ], ids=["transposed", "reversed", "strided", "2d-strided", "fortran"])
    def test_non_contiguous_array_in_logical_order(self, oxl, view):
        arr = view(np.arange(16.0))
        assert not arr.flags.c_contiguous
        t = X1_CustomTransformOptions()
        t.SetTransform(arr)
        assert self.stored(oxl, t)[0] == list(np.asarray(arr, dtype=np.float64).ravel(order="C")[:16])

    @pytest.mark.parametrize("short", [
        np.arange(15.0), np.zeros((3, 5)), np.zeros((0, 16)), np.float64(1.0), 5, [], None,
    ], ids=["15", "3x5", "0x16", "scalar", "int", "empty-list", "None"])
    def test_fewer_than_sixteen_values_refused(self, oxl, short):
        t = X1_CustomTransformOptions()
        t.SetTransform(np.full(16, 2.0))
        with pytest.raises(ValueError, match="16"):
            t.SetTransform(short)
        assert self.stored(oxl, t)[0] == [2.0] * 16  # unchanged

    @pytest.mark.parametrize("bad", ["abc", object(), [[1, 2], [3]], {"a": 1}])
    def test_not_an_array_refused(self, bad):
        with pytest.raises(TypeError):
            X1_CustomTransformOptions().SetTransform(bad)

    def test_coordinate_select_takes_only_its_enumeration(self):
        t = X1_CustomTransformOptions()
        for bad in (1, None, PyOXL.X2CustomTransformCoordinate.CoordinateSelect_CameraLeft):
            with pytest.raises(TypeError):
                t.coordinate_select = bad
        assert int(t.coordinate_select) == 0
