"""Size, ROI, ROIRange and the sixteen enumerations."""
import operator
import pickle

import pytest
from hypothesis import given, strategies as st

import PyOXL

INT32 = st.integers(min_value=-(2**31), max_value=2**31 - 1)
OUTSIDE_INT32 = st.one_of(st.integers(max_value=-(2**31) - 1), st.integers(min_value=2**31))
UINT32 = st.integers(min_value=0, max_value=2**32 - 1)

# Registration order, members in registration order, and whether the members
# are also module attributes.
ENUMS = [
    ("CameraID", [("CameraID_NONE", 0), ("CameraID_0", 1), ("CameraID_1", 2), ("CameraID_2", 4),
                  ("CameraID_3", 8), ("CameraID_Left", 1), ("CameraID_Right", 2), ("CameraID_Both", 3),
                  ("CameraID_Extra", 4)], True),
    ("PortType", [("PortType_NONE", 0), ("PortType_USB", 1), ("PortType_GIGE", 2)], True),
    ("CameraTempSelector", [("CameraTempSelector_Camera", 0), ("CameraTempSelector_CoreBoard", 1),
                            ("CameraTempSelector_FpgaCore", 2), ("CameraTempSelector_Framegrabberboard", 3),
                            ("CameraTempSelector_Sensor", 4), ("CameraTempSelector_SensorBoard", 5)], True),
    ("ProjectorColor", [("ProjectorColor_None", 0), ("ProjectorColor_Red", 1), ("ProjectorColor_Green", 2),
                        ("ProjectorColor_Blue", 4), ("ProjectorColor_White", 8)], True),
    ("BalanceSelector", [("BalanceSelector_None", 0), ("BalanceSelector_Red", 1), ("BalanceSelector_Green", 2),
                         ("BalanceSelector_Blue", 3)], True),
    ("NetworkType", [("NetworkType_DHCP", 0), ("NetworkType_STATIC", 1)], True),
    ("NetworkDevice", [("NetworkDevice_LightMachine", 0), ("NetworkDevice_LeftCamera", 1),
                       ("NetworkDevice_RightCamera", 2), ("NetworkDevice_ExtraCamera", 3)], True),
    ("X1CustomTransformCoordinate", [("CoordinateSelect_Disabled", 0), ("CoordinateSelect_Camera", 1),
                                     ("CoordinateSelect_CaliBoard", 2)], True),
    ("X2CustomTransformCoordinate", [("CoordinateSelect_Disabled", 0), ("CoordinateSelect_CameraLeft", 1),
                                     ("CoordinateSelect_CameraRight", 2), ("CoordinateSelect_CaliBoard", 3),
                                     ("CoordinateSelect_CameraExtra", 4)], True),
    ("SystemListDeviceTypeEnum", [("USB", 1), ("GigE", 2), ("All", 3)], True),
    ("PointMapUnitEnum", [("Meter", 0), ("Millimeter", 1)], True),
    ("ImageTypeEnum", [("None", 0), ("Mono8", 1), ("RGB8", 2), ("BGR8", 3)], True),
    ("ProtectiveCoverStatus", [("ProtectiveCoverStatus_Unknown", 0), ("ProtectiveCoverStatus_Closed", 1),
                               ("ProtectiveCoverStatus_Closing", 2), ("ProtectiveCoverStatus_Open", 3),
                               ("ProtectiveCoverStatus_Opening", 4)], False),
    ("PointMapTypeEnum", [("None", 0), ("PointsOnly", 1), ("PointsNormals", 2)], True),
    ("SmoothnessLevel", [("SmoothnessLevel_Off", 0), ("SmoothnessLevel_Weak", 1), ("SmoothnessLevel_Normal", 2),
                         ("SmoothnessLevel_Strong", 3)], True),
    ("CaptureMode", [("CaptureMode_Fast", 1), ("CaptureMode_Normal", 2), ("CaptureMode_Ultra", 4),
                     ("CaptureMode_Robust", 8), ("CaptureMode_AntiInterReflection", 16),
                     ("CaptureMode_SwingLineScan", 32), ("CaptureMode_FixedLineScan", 64),
                     ("CaptureMode_LineArrayShift", 128)], True),
]
ENUM_IDS = [name for name, _, _ in ENUMS]


def first_name(members, value):
    return next(n for n, v in members if v == value)


@pytest.mark.parametrize("enum_name,members,exported", ENUMS, ids=ENUM_IDS)
def test_enum_members_values_and_names(enum_name, members, exported):
    cls = getattr(PyOXL, enum_name)
    assert [(n, int(m)) for n, m in cls.__members__.items()] == members
    for member_name, value in members:
        member = getattr(cls, member_name)
        assert type(member) is cls
        assert cls.__members__[member_name] is member
        assert member.value == int(member) == operator.index(member) == value
        # Aliases report the first registered member of their value.
        name = first_name(members, value)
        assert member.name == name
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        assert str(member) == f"{enum_name}.{name}"
        assert hash(member) == hash(value)
        assert member == value and member != value + 1 and member != None  # noqa: E711
        assert cls(value) == member and type(cls(value)) is cls


@pytest.mark.parametrize("enum_name,members,exported", ENUMS, ids=ENUM_IDS)
def test_enum_non_member_values(enum_name, members, exported):
    cls = getattr(PyOXL, enum_name)
    values = {v for _, v in members}
    for value in (3, 5, 6, 7, 9, 16, 255, 2**31, 2**32 - 1):
        if value in values:
            continue
        x = cls(value)
        assert (x.value, x.name) == (value, "???")
        assert repr(x) == f"<{enum_name}.???: {value}>"
        assert str(x) == f"{enum_name}.???"


@pytest.mark.parametrize("enum_name,members,exported", ENUMS, ids=ENUM_IDS)
def test_enum_pickles_through_its_value(enum_name, members, exported):
    cls = getattr(PyOXL, enum_name)
    for value in [v for _, v in members] + [77]:
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(cls(value), protocol))
            assert type(back) is cls and back.value == value


@pytest.mark.parametrize("enum_name", ENUM_IDS)
@given(value=UINT32)
def test_any_uint32_round_trips_through_the_constructor(enum_name, value):
    cls = getattr(PyOXL, enum_name)
    assert cls(value).value == value
    assert cls(value=value) == value


@pytest.mark.parametrize("enum_name", ENUM_IDS)
@pytest.mark.parametrize("bad", [-1, 2**32, 2**64, 1.0, 0.5, "1", None])
def test_enum_constructor_refuses_values_outside_uint32(enum_name, bad):
    with pytest.raises(TypeError):
        getattr(PyOXL, enum_name)(bad)


def test_enum_has_no_ordering_or_bit_arithmetic():
    a, b = PyOXL.CameraID.CameraID_0, PyOXL.CameraID.CameraID_1
    for op in (operator.lt, operator.or_, operator.and_, operator.add):
        with pytest.raises(TypeError):
            op(a, b)


@pytest.mark.parametrize("left,right,equal", [
    (PyOXL.CameraID.CameraID_Left, PyOXL.CameraID.CameraID_0, True),
    (PyOXL.CameraID.CameraID_Both, PyOXL.CameraID.CameraID_Left, False),
    (PyOXL.ProjectorColor.ProjectorColor_Red, PyOXL.CameraID.CameraID_0, True),
    (PyOXL.ProjectorColor.ProjectorColor_Red, PyOXL.CameraID.CameraID_1, False),
    (getattr(PyOXL.ImageTypeEnum, "None"), 0, True),
    (getattr(PyOXL.ImageTypeEnum, "None"), None, False),
    (getattr(PyOXL.ImageTypeEnum, "None"), getattr(PyOXL.PointMapTypeEnum, "None"), True),
    (PyOXL.SystemListDeviceTypeEnum.All, 3, True),
])
def test_enum_equality_compares_integer_values(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_exports_later_registration_wins():
    owner = {}
    for enum_name, members, exported in ENUMS:
        if exported:
            for member_name, _ in members:
                owner[member_name] = enum_name  # later registration replaces earlier
    for member_name, enum_name in owner.items():
        assert getattr(PyOXL, member_name) is getattr(PyOXL, enum_name).__members__[member_name], member_name
    # The collisions that show.
    assert getattr(PyOXL, "None") is getattr(PyOXL.PointMapTypeEnum, "None")
    assert type(getattr(PyOXL, "None")) is PyOXL.PointMapTypeEnum
    assert type(PyOXL.CoordinateSelect_Disabled) is PyOXL.X2CustomTransformCoordinate
    assert type(PyOXL.CoordinateSelect_CaliBoard) is PyOXL.X2CustomTransformCoordinate
    assert PyOXL.CoordinateSelect_CaliBoard.value == 3
    assert type(PyOXL.CoordinateSelect_Camera) is PyOXL.X1CustomTransformCoordinate
    assert PyOXL.USB is PyOXL.SystemListDeviceTypeEnum.USB


def test_protective_cover_states_stay_in_their_class():
    for member_name in PyOXL.ProtectiveCoverStatus.__members__:
        assert not hasattr(PyOXL, member_name)
    assert PyOXL.ProtectiveCoverStatus.ProtectiveCoverStatus_Open.value == 3


# Records ------------------------------------------------------------------

RECORDS = [
    ("Size", ["width", "height"]),
    ("ROI", ["x", "y", "width", "height"]),
    ("ROIRange", ["x_step", "y_step", "width_step", "height_step", "width_min", "height_min", "width_max",
                  "height_max"]),
]


@pytest.mark.parametrize("cls_name,fields", RECORDS, ids=[r[0] for r in RECORDS])
def test_records_start_at_zero(cls_name, fields):
    record = getattr(PyOXL, cls_name)()
    assert [getattr(record, f) for f in fields] == [0] * len(fields)


def test_record_constructors_take_fields_in_order():
    s = PyOXL.Size(640, 480)
    assert (s.width, s.cols, s.height, s.rows) == (640, 640, 480, 480)
    r = PyOXL.ROI(1, 2, 3, 4)
    assert (r.x, r.y, r.width, r.height) == (1, 2, 3, 4)


def test_size_cols_and_rows_are_width_and_height():
    s = PyOXL.Size(640, 480)
    s.cols = 800
    assert (s.width, s.cols) == (800, 800)
    s.rows = 600
    assert (s.height, s.rows) == (600, 600)
    s.width, s.height = 5, 6
    assert (s.cols, s.rows) == (5, 6)


@pytest.mark.parametrize("call", [
    lambda: PyOXL.ROIRange(1, 2),
    lambda: PyOXL.Size(1),
    lambda: PyOXL.Size(1, 2, 3),
    lambda: PyOXL.ROI(1, 2),
    lambda: PyOXL.Size(1.5, 2),
    lambda: PyOXL.Size(2**31, 1),
    lambda: PyOXL.Size(1, -(2**31) - 1),
    lambda: PyOXL.ROI(0, 0, 0, 2**31),
    lambda: PyOXL.Size(width=1, height=2),
    lambda: PyOXL.Size("1", "2"),
], ids=["ROIRange(1,2)", "Size(1)", "Size(1,2,3)", "ROI(1,2)", "float", "2**31", "below int32", "ROI 2**31",
        "keywords", "str"])
def test_record_constructor_refusals(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("cls_name,fields", RECORDS, ids=[r[0] for r in RECORDS])
@given(data=st.data())
def test_record_fields_accept_exactly_int32(cls_name, fields, data):
    record = getattr(PyOXL, cls_name)()
    field = data.draw(st.sampled_from(fields))
    good = data.draw(INT32)
    setattr(record, field, good)
    assert getattr(record, field) == good
    bad = data.draw(st.one_of(OUTSIDE_INT32, st.floats(allow_nan=True), st.none(), st.text(max_size=2)))
    with pytest.raises(TypeError):
        setattr(record, field, bad)
    assert getattr(record, field) == good  # the field keeps its value
    others = [f for f in fields if f != field]
    assert [getattr(record, f) for f in others] == [0] * len(others)


@given(w=INT32, h=INT32)
def test_size_constructor_accepts_int32(w, h):
    s = PyOXL.Size(w, h)
    assert (s.width, s.height, s.cols, s.rows) == (w, h, w, h)


def test_records_define_no_comparison_or_pickling():
    assert PyOXL.Size(1, 2) != PyOXL.Size(1, 2)
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(PyOXL.ROI(1, 2, 3, 4))


def test_record_objects_are_independent():
    a, b = PyOXL.ROI(1, 2, 3, 4), PyOXL.ROI(1, 2, 3, 4)
    a.x = 9
    assert b.x == 1
