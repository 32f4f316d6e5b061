"""The external camera, the accuracy test and the fixed-marker compensator:
what the module hands the library (test interface), how it refuses arguments
the library would read past, and the result tuples it builds."""
import gc

import numpy as np
import pytest

import PyOXL
from conftest import handle_of, lock_released_during

CAMERA_MATRIX = [1400.0, 0.0, 639.5, 0.0, 1400.0, 511.5, 0.0, 0.0, 1.0]
DISTORTION = [0.01, -0.02, 0.0, 0.0, 0.0]
IDENTITY16 = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


def f32(values):
    """The values as the library receives and returns them (float32)."""
    return np.asarray(values, dtype=np.float32).astype(float).tolist()


def extrinsic_args(width=8, height=6, external=None, camera_matrix=CAMERA_MATRIX, distortion=DISTORTION):
    if external is None:
        external = [np.zeros((height, width), np.uint8) for _ in range(3)]
    views = []
    for image in external:
        views += [PyOXL.Image(), PyOXL.PointMap(), image]
    return views + [width, height, camera_matrix, distortion]


# The external camera's placement -------------------------------------------------

class TestExtrinsicInterface:
    def test_result_tuple_from_the_library_outputs(self, oxl):
        matrix = [0.5 * k + 0.1 for k in range(16)]
        oxl.script("GetExternalCameraExtrinsicMatrix", result=42,
                   out={"extrinsic": matrix, "reprojection_error": 0.125})
        ok, values, error = PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args())
        assert ok is True and error == 0.125
        assert type(values) is list and values == f32(matrix)
        (args,) = oxl.journal("GetExternalCameraExtrinsicMatrix")
        assert args["width"] == 8 and args["height"] == 6
        assert args["camera_matrix"] == f32(CAMERA_MATRIX) and args["distortion"] == f32(DISTORTION)
        assert all(args[f"external_image{k}"] is True for k in (1, 2, 3)) and args["extrinsic"] is True

    def test_failure_still_gives_sixteen_zeros(self, oxl):
        oxl.script("GetExternalCameraExtrinsicMatrix", result=0)
        assert PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args()) == (False, [0.0] * 16, 0.0)

    def test_real_failure_names_the_problem(self):
        ok, values, error = PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args())
        assert (ok, values, error) == (False, [0.0] * 16, 0.0)
        assert PyOXL.GetLastError() != 0 and "GetExternalCameraExtrinsicMatrix" in PyOXL.GetLastErrorMessage()

    @pytest.mark.parametrize("external", [
        [np.zeros((6, 8), np.uint8)] * 3,                          # the arrays themselves
        [np.zeros((6, 16), np.uint8)[:, ::2]] * 3,                 # strided views: packed copies
        [np.zeros(48, np.int64), np.zeros((6, 8), np.float32), [[0] * 8] * 6],  # converted
    ])
    def test_arrays_of_width_times_height_values_are_accepted(self, oxl, external):
        oxl.script("GetExternalCameraExtrinsicMatrix", result=0)
        PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args(external=external))
        assert len(oxl.journal("GetExternalCameraExtrinsicMatrix")) == 1

    @pytest.mark.parametrize("view, array, what", [
        (0, np.zeros((6, 7), np.uint8), "first external image"),
        (1, np.zeros(47, np.uint8), "second external image"),
        (2, np.zeros((7, 8), np.uint8), "third external image"),
        (2, np.zeros(0, np.uint8), "third external image"),
    ])
    def test_arrays_of_another_size_are_refused(self, oxl, view, array, what):
        external = [np.zeros((6, 8), np.uint8) for _ in range(3)]
        external[view] = array
        with pytest.raises(ValueError, match=what):
            PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args(external=external))
        assert oxl.journal() == []

    @pytest.mark.parametrize("camera_matrix, distortion, what", [
        (CAMERA_MATRIX[:8], DISTORTION, "camera matrix needs 9"),
        ([], DISTORTION, "camera matrix needs 9"),
        (CAMERA_MATRIX, DISTORTION[:4], "distortion needs 5"),
    ])
    def test_short_lists_are_refused(self, oxl, camera_matrix, distortion, what):
        with pytest.raises(ValueError, match=what):
            PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args(camera_matrix=camera_matrix,
                                                                   distortion=distortion))
        assert oxl.journal() == []

    @pytest.mark.parametrize("position, value", [(0, None), (1, None), (2, None), (2, "bytes"), (9, 1.5),
                                                 (11, "123456789"), (12, None)])
    def test_wrong_types_raise_type_error(self, oxl, position, value):
        args = extrinsic_args()
        args[position] = value
        with pytest.raises(TypeError):
            PyOXL.GetExternalCameraExtrinsicMatrix(*args)
        assert oxl.journal() == []

    def test_lock_released_during_the_call(self, oxl):
        assert lock_released_during(oxl, "GetExternalCameraExtrinsicMatrix",
                                    lambda: PyOXL.GetExternalCameraExtrinsicMatrix(*extrinsic_args()), result=0)


class TestExternalPointMapInterface:
    def test_returned_map_is_the_library_handle(self, oxl):
        oxl.script("GetExternalCameraPointMap", result=[7, 3])
        pm = PyOXL.GetExternalCameraPointMap(PyOXL.PointMap(), 640, 480, [1] * 9, [0] * 5, IDENTITY16)
        assert isinstance(pm, PyOXL.PointMap)
        assert handle_of(oxl, pm) == [7, 3]
        (args,) = oxl.journal("GetExternalCameraPointMap")
        assert args["width"] == 640 and args["height"] == 480
        assert args["camera_matrix"] == [1.0] * 9 and args["distortion"] == [0.0] * 5
        assert args["extrinsic"] == IDENTITY16

    @pytest.mark.parametrize("lists, what", [
        (([1] * 8, [0] * 5, IDENTITY16), "camera matrix needs 9"),
        (([1] * 9, [0] * 4, IDENTITY16), "distortion needs 5"),
        (([1] * 9, [0] * 5, IDENTITY16[:15]), "extrinsic matrix needs 16"),
    ])
    def test_short_lists_are_refused(self, oxl, lists, what):
        with pytest.raises(ValueError, match=what):
            PyOXL.GetExternalCameraPointMap(PyOXL.PointMap(), 640, 480, *lists)
        assert oxl.journal() == []

    def test_failure_gives_an_invalid_map_with_the_reason(self):
        pm = PyOXL.GetExternalCameraPointMap(PyOXL.PointMap(), 640, 480, CAMERA_MATRIX, DISTORTION, IDENTITY16)
        assert not pm.IsValid()
        assert PyOXL.GetLastError() != 0 and "GetExternalCameraPointMap" in PyOXL.GetLastErrorMessage()


# The accuracy test --------------------------------------------------------------

def accuracy(a, b, spacing=20.0, intrinsics=False):
    if intrinsics:
        return PyOXL.TestAccuracy(PyOXL.Image(), PyOXL.PointMap(), CAMERA_MATRIX, DISTORTION, a, b, spacing)
    return PyOXL.TestAccuracy(PyOXL.Image(), PyOXL.PointMap(), a, b, spacing)


class TestAccuracyInterface:
    @pytest.mark.parametrize("intrinsics", [False, True])
    def test_lists_sized_by_the_board_and_measures_returned(self, oxl, intrinsics):
        corners2d = [0.5 * k for k in range(24)]
        corners3d = [0.25 * k - 3.0 for k in range(36)]
        oxl.script("TestAccuracy", result=12, out={"corners2d": corners2d, "corners3d": corners3d,
                                                   "mean_error": 0.03, "max_error": 0.07})
        result, c2, c3, mean, most = accuracy(4, 3, 12.5, intrinsics)
        assert result == 12 and c2 == f32(corners2d) and c3 == f32(corners3d)
        assert (mean, most) == tuple(f32([0.03, 0.07]))
        (args,) = oxl.journal("TestAccuracy")
        assert (args["rows"], args["cols"], args["spacing_mm"]) == (4, 3, 12.5)
        assert args["camera_matrix"] == (f32(CAMERA_MATRIX) if intrinsics else None)
        assert args["distortion"] == (f32(DISTORTION) if intrinsics else None)
        assert args["corners2d"] is True and args["corners3d"] is True

    @pytest.mark.parametrize("intrinsics", [False, True])
    def test_values_not_written_stay_zero(self, oxl, intrinsics):
        oxl.script("TestAccuracy", result=-3)
        assert accuracy(4, 3, intrinsics=intrinsics) == (-3, [0.0] * 24, [0.0] * 36, 0.0, 0.0)

    @pytest.mark.parametrize("a, b", [(0, 5), (5, 0), (0, 0)])
    def test_empty_board_still_calls_the_library_without_lists(self, oxl, a, b):
        oxl.script("TestAccuracy", result=0)
        assert accuracy(a, b) == (0, [], [], 0.0, 0.0)
        (args,) = oxl.journal("TestAccuracy")
        assert args["corners2d"] is False and args["corners3d"] is False

    @pytest.mark.parametrize("a, b", [(-1, 3), (3, -1), (-2, -2), (-1, 0), (2**31 - 1, 2**31 - 1), (2**30, 2**10)])
    @pytest.mark.parametrize("intrinsics", [False, True])
    def test_negative_or_impossible_sizes_raise_memory_error_first(self, oxl, a, b, intrinsics):
        with pytest.raises(MemoryError, match="TestAccuracy"):
            accuracy(a, b, intrinsics=intrinsics)
        assert oxl.journal() == []

    def test_spacing_reaches_the_library_as_float32(self, oxl):
        oxl.script("TestAccuracy", result=0)
        accuracy(1, 1, 0.1)
        (args,) = oxl.journal("TestAccuracy")
        assert args["spacing_mm"] == f32([0.1])[0]

    @pytest.mark.parametrize("camera_matrix, distortion, what", [
        (CAMERA_MATRIX[:8], DISTORTION, "camera matrix needs 9"),
        (CAMERA_MATRIX, [], "distortion needs 5"),
    ])
    def test_short_lists_are_refused(self, oxl, camera_matrix, distortion, what):
        with pytest.raises(ValueError, match=what):
            PyOXL.TestAccuracy(PyOXL.Image(), PyOXL.PointMap(), camera_matrix, distortion, 4, 3, 10.0)
        assert oxl.journal() == []

    def test_integer_lists_are_accepted(self, oxl):
        oxl.script("TestAccuracy", result=0)
        PyOXL.TestAccuracy(PyOXL.Image(), PyOXL.PointMap(), [1400, 0, 640, 0, 1400, 512, 0, 0, 1], [0] * 5, 4, 3, 10)
        assert len(oxl.journal("TestAccuracy")) == 1

    @pytest.mark.parametrize("args", [
        (None, PyOXL.PointMap(), 4, 3, 10.0), (PyOXL.Image(), None, 4, 3, 10.0), (PyOXL.Image(), PyOXL.PointMap()),
        (PyOXL.Image(), PyOXL.PointMap(), "4", 3, 10.0), (PyOXL.Image(), PyOXL.PointMap(), "abc", [0] * 5, 4, 3, 1.0),
    ])
    def test_wrong_types_raise_type_error(self, oxl, args):
        with pytest.raises(TypeError):
            PyOXL.TestAccuracy(*args)
        assert oxl.journal() == []

    def test_real_failure_names_the_problem(self):
        result, c2, c3, mean, most = accuracy(4, 3)
        assert result <= 0 and c2 == [0.0] * 24 and c3 == [0.0] * 36 and mean == most == 0.0
        assert PyOXL.GetLastError() != 0 and "TestAccuracy" in PyOXL.GetLastErrorMessage()

    def test_lock_released_during_the_call(self, oxl):
        assert lock_released_during(oxl, "TestAccuracy", lambda: accuracy(4, 3), result=0)


# The compensator ---------------------------------------------------------------

COMPENSATOR = "Compensator_FixedMarkers"


class TestCompensatorInterface:
    def test_initialize_passes_its_arguments_and_returns_the_int(self, oxl):
        compensator = PyOXL.Compensator_FixedMarkers()
        oxl.script(f"{COMPENSATOR}::Initialize", result=9)
        assert compensator.Initialize(PyOXL.PointMap(), PyOXL.Image(), 5) == 9
        (args,) = oxl.journal(f"{COMPENSATOR}::Initialize")
        assert args["min_markers"] == 5

    @pytest.mark.parametrize("result, out, expected", [
        (1, {"drift_mm": 0.042}, (True, 0.042)),
        (0, {}, (False, 0.0)),
        (5, {}, (True, 0.0)),
    ])
    def test_update_gives_a_two_tuple(self, oxl, result, out, expected):
        compensator = PyOXL.Compensator_FixedMarkers()
        oxl.script(f"{COMPENSATOR}::Update", result=result, out=out)
        assert compensator.Update(PyOXL.PointMap(), PyOXL.Image()) == expected

    def test_apply_returns_a_map_holding_the_argument_handle(self, oxl):
        pm = PyOXL.PointMapCreate(PyOXL.PointMapTypeEnum.PointsOnly, PyOXL.Size(4, 3))
        try:
            compensator = PyOXL.Compensator_FixedMarkers()
            oxl.script(f"{COMPENSATOR}::Apply", result=1)
            ok, same = compensator.Apply(pm)
            assert ok is True and same is not pm
            assert handle_of(oxl, same) == handle_of(oxl, pm)
        finally:
            PyOXL.PointMapDestroy(pm)

    def test_calls_in_the_wrong_order_fail_with_the_reason(self):
        compensator = PyOXL.Compensator_FixedMarkers()
        assert compensator.Update(PyOXL.PointMap(), PyOXL.Image()) == (False, 0.0)
        assert PyOXL.GetLastError() != 0
        ok, pm = compensator.Apply(PyOXL.PointMap())
        assert ok is False and not pm.IsValid()
        assert PyOXL.GetLastError() != 0 and "Apply" in PyOXL.GetLastErrorMessage()
        assert compensator.Initialize(PyOXL.PointMap(), PyOXL.Image(), 3) == 0

    def test_library_object_ends_exactly_once_with_the_python_object(self, oxl):
        compensator = PyOXL.Compensator_FixedMarkers()
        alias = compensator
        del compensator
        gc.collect()
        assert f"{COMPENSATOR}::~{COMPENSATOR}" not in oxl.calls()
        del alias
        gc.collect()
        assert oxl.calls().count(f"{COMPENSATOR}::~{COMPENSATOR}") == 1
        assert oxl.calls().count(f"{COMPENSATOR}::{COMPENSATOR}") == 1

    @pytest.mark.parametrize("member, args", [
        ("Initialize", (None, PyOXL.Image(), 3)), ("Initialize", (PyOXL.PointMap(), None, 3)),
        ("Initialize", (PyOXL.PointMap(), PyOXL.Image(), 2.5)), ("Update", (PyOXL.PointMap(), None)),
        ("Apply", (None,)), ("Apply", (PyOXL.Image(),)),
    ])
    def test_wrong_types_raise_type_error(self, oxl, member, args):
        compensator = PyOXL.Compensator_FixedMarkers()
        before = oxl.calls()
        with pytest.raises(TypeError):
            getattr(compensator, member)(*args)
        assert oxl.calls() == before

    def test_no_copies_and_no_attributes(self):
        compensator = PyOXL.Compensator_FixedMarkers()
        with pytest.raises(AttributeError):
            compensator.state = 1
        with pytest.raises(TypeError):
            memoryview(compensator)

    @pytest.mark.parametrize("member, args", [
        ("Initialize", lambda: (PyOXL.PointMap(), PyOXL.Image(), 3)),
        ("Update", lambda: (PyOXL.PointMap(), PyOXL.Image())),
        ("Apply", lambda: (PyOXL.PointMap(),)),
    ])
    def test_lock_released_during_the_call(self, oxl, member, args):
        compensator = PyOXL.Compensator_FixedMarkers()
        assert lock_released_during(oxl, f"{COMPENSATOR}::{member}",
                                    lambda: getattr(compensator, member)(*args()), result=0)
