"""Coded circle markers, the two-camera transform and TransformPointCloud:
what the module hands the library (test interface) and real detection and
transforms on the virtual devices."""
import json
import os

import numpy as np
import pytest

import PyOXL

TYPE_FIELDS = {"N": 12, "r1_to_r0_ratio": 2.0, "r2_to_r0_ratio": 3.0}


def only_calls(oxl, name):
    return [e for e in oxl.journal() if e["call"] == name]


def canonical_code(code, n):
    mask = (1 << n) - 1
    return min(((code >> k) | (code << (n - k))) & mask for k in range(n))


def mirror_code(code, n):
    return canonical_code(int(format(code, f"0{n}b")[::-1], 2), n)


def marker_type(n=12, r1=2.0, r2=3.0):
    t = PyOXL.CodedCircleMarkerType()
    t.N, t.r1_to_r0_ratio, t.r2_to_r0_ratio = n, r1, r2
    return t


# Records -------------------------------------------------------------------

class TestRecords:
    def test_defaults(self):
        t = PyOXL.CodedCircleMarkerType()
        assert (t.N, t.r1_to_r0_ratio, t.r2_to_r0_ratio) == (12, 2.0, 3.0)
        m = PyOXL.CodedCircleMarker()
        assert (m.x, m.y, m.code) == (0.0, 0.0, 0)
        assert type(m.x) is float and type(m.code) is int

    def test_fields_read_back_and_copies_are_independent(self):
        t = marker_type(16, 2.5, 3.5)
        assert (t.N, t.r1_to_r0_ratio, t.r2_to_r0_ratio) == (16, 2.5, 3.5)
        m = PyOXL.CodedCircleMarker()
        m.x, m.y, m.code = 1.25, -2.5, 77
        assert (m.x, m.y, m.code) == (1.25, -2.5, 77)

    @pytest.mark.parametrize("field, value", [("N", "12"), ("N", 1.5), ("r1_to_r0_ratio", "x")])
    def test_wrong_types_raise_type_error(self, field, value):
        with pytest.raises(TypeError):
            setattr(PyOXL.CodedCircleMarkerType(), field, value)


# Detection: what the library receives and returns ------------------------------

class TestDetectionInterface:
    def test_image_overload_passes_the_image_type_and_a_workspace(self, oxl):
        image = PyOXL.Image()
        oxl.script("DetectCodedCircleMarker", result=True,
                   out={"count": 2, "markers": [[1.5, 2.5, 7], [3.0, 4.0, 9]]})
        found = PyOXL.DetectCodedCircleMarker(image, marker_type(16, 2.5, 3.5))
        assert [(m.x, m.y, m.code) for m in found] == [(1.5, 2.5, 7), (3.0, 4.0, 9)]
        assert all(type(m) is PyOXL.CodedCircleMarker for m in found)
        (args,) = oxl.journal("DetectCodedCircleMarker")
        assert args == {"image": [0, 0], "type": {"N": 16, "r1_to_r0_ratio": 2.5, "r2_to_r0_ratio": 3.5},
                        "count": True, "markers": True}

    @pytest.mark.parametrize("count, written, expected", [
        (0, 0, 0), (-5, 3, 0), (3, 3, 3), (2, 5, 2),  # the count decides, not what was written
        (1500, 1000, 1000),                            # more than the workspace: cut to it
    ])
    def test_count_decides_the_result_length(self, oxl, count, written, expected):
        markers = [[float(i), float(-i), i + 1] for i in range(written)]
        oxl.script("DetectCodedCircleMarker", result=True, out={"count": count, "markers": markers})
        found = PyOXL.DetectCodedCircleMarker(PyOXL.Image(), marker_type())
        assert isinstance(found, list) and len(found) == expected
        assert [m.code for m in found] == list(range(1, expected + 1))

    def test_workspace_is_fresh_and_zeroed(self, oxl):
        oxl.script("DetectCodedCircleMarker", result=True, out={"count": 2, "markers": [[9.0, 9.0, 9]] * 2})
        PyOXL.DetectCodedCircleMarker(PyOXL.Image(), marker_type())
        oxl.script("DetectCodedCircleMarker", result=True, out={"count": 2})  # writes no markers
        found = PyOXL.DetectCodedCircleMarker(PyOXL.Image(), marker_type())
        assert [(m.x, m.y, m.code) for m in found] == [(0.0, 0.0, 0)] * 2

    @pytest.mark.parametrize("shape, channels, type_name", [
        ((48, 64), 1, "Mono8"), ((48, 64, 1), 1, "Mono8"), ((48, 64, 3), 3, "BGR8"),
    ])
    def test_array_overload_wraps_the_array_in_place(self, oxl, shape, channels, type_name):
        array = np.zeros(shape, dtype=np.uint8)
        oxl.script("Image::Create", result=[3, 4])
        oxl.script("Image::IsValid", result=True)
        oxl.script("DetectCodedCircleMarker", result=True, out={"count": 0})
        assert PyOXL.DetectCodedCircleMarker(array, marker_type()) == []
        (create,) = oxl.journal("Image::Create")
        assert create == {"type": int(getattr(PyOXL.ImageTypeEnum, type_name)), "size": {"width": 64, "height": 48},
                          "data": True, "allocate": False}
        (detect,) = oxl.journal("DetectCodedCircleMarker")
        assert detect["image"] == [3, 4] and detect["type"] == TYPE_FIELDS
        # The image over the array ends with the call (it must not outlive the array).
        assert oxl.journal("Image::Destroy") == [{"image": [3, 4], "no_reuse": True}]

    @pytest.mark.parametrize("value", [
        np.zeros((48, 64), dtype=np.float64),            # another element type: cast to uint8
        [[0, 1, 2], [3, 4, 5]],                          # nested lists
        np.zeros((48, 128), dtype=np.uint8)[:, ::2],     # not contiguous: copied
        np.asfortranarray(np.zeros((48, 64), dtype=np.uint8)),
    ])
    def test_convertible_arrays_reach_the_array_overload(self, oxl, value):
        oxl.script("DetectCodedCircleMarker", result=True, out={"count": 0})
        assert PyOXL.DetectCodedCircleMarker(value, marker_type()) == []
        assert len(oxl.journal("Image::Create")) == 1
        assert len(oxl.journal("DetectCodedCircleMarker")) == 1

    @pytest.mark.parametrize("shape", [(64,), (4, 48, 64), (48, 64, 2), (48, 64, 4), (2, 3, 3, 1)])
    def test_other_layouts_are_refused_before_the_library(self, oxl, shape):
        with pytest.raises(ValueError, match="DetectCodedCircleMarker"):
            PyOXL.DetectCodedCircleMarker(np.zeros(shape, dtype=np.uint8), marker_type())
        assert oxl.journal() == []

    @pytest.mark.parametrize("args", [
        (None, PyOXL.CodedCircleMarkerType()), (PyOXL.Image(), None), ("image", PyOXL.CodedCircleMarkerType()),
        (PyOXL.Image(),),
    ])
    def test_wrong_arguments_raise_type_error(self, oxl, args):
        with pytest.raises(TypeError):
            PyOXL.DetectCodedCircleMarker(*args)
        # (Trying the array overload, numpy may read an Image's size through
        # its buffer; no image is made and the detector is not called.)
        assert {"Image::Create", "DetectCodedCircleMarker"}.isdisjoint(oxl.calls())

    def test_failure_gives_an_empty_list_and_the_reason(self):
        assert PyOXL.DetectCodedCircleMarker(PyOXL.Image(), marker_type()) == []
        assert PyOXL.GetLastError() == -2
        assert "DetectCodedCircleMarker" in PyOXL.GetLastErrorMessage()
        assert PyOXL.DetectCodedCircleMarker(np.zeros((48, 64), np.uint8), marker_type(2)) == []
        assert "N must" in PyOXL.GetLastErrorMessage()


class TestTwoCameraInterface:
    def test_arguments_in_order_and_results_as_new_arrays(self, oxl):
        maps = [PyOXL.PointMap(), PyOXL.PointMap()]
        images = [PyOXL.Image(), PyOXL.Image()]
        rotation = [0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
        oxl.script("GetTwoCameraTransformByCodedCircleMarker", result=5,
                   out={"rotation": rotation, "translation": [-200.0, 1.5, 3.0]})
        result, r, t = PyOXL.GetTwoCameraTransformByCodedCircleMarker(maps[0], images[0], maps[1], images[1],
                                                                      marker_type(8))
        assert result == 5
        assert r.shape == (3, 3) and r.dtype == np.float64 and r.strides == (24, 8) and r.flags["OWNDATA"]
        assert t.shape == (3,) and t.dtype == np.float64 and t.flags["OWNDATA"]
        assert r.tolist() == [rotation[0:3], rotation[3:6], rotation[6:9]]
        assert t.tolist() == [-200.0, 1.5, 3.0]
        (args,) = oxl.journal("GetTwoCameraTransformByCodedCircleMarker")
        assert args == {"first_points": [0, 0], "first_image": [0, 0], "second_points": [0, 0],
                        "second_image": [0, 0], "type": dict(TYPE_FIELDS, N=8), "rotation": True,
                        "translation": True}

    def test_values_not_written_stay_zero(self, oxl):
        oxl.script("GetTwoCameraTransformByCodedCircleMarker", result=0)
        result, r, t = PyOXL.GetTwoCameraTransformByCodedCircleMarker(
            PyOXL.PointMap(), PyOXL.Image(), PyOXL.PointMap(), PyOXL.Image(), marker_type())
        assert result == 0 and not r.any() and not t.any()

    def test_real_failure_is_zero_with_a_reason(self):
        result, r, t = PyOXL.GetTwoCameraTransformByCodedCircleMarker(
            PyOXL.PointMap(), PyOXL.Image(), PyOXL.PointMap(), PyOXL.Image(), marker_type())
        assert result == 0 and not r.any() and not t.any()
        assert PyOXL.GetLastError() == -2 and "point map" in PyOXL.GetLastErrorMessage()

    @pytest.mark.parametrize("swap", [0, 1, 4])
    def test_none_raises_type_error(self, oxl, swap):
        args = [PyOXL.PointMap(), PyOXL.Image(), PyOXL.PointMap(), PyOXL.Image(), marker_type()]
        args[swap] = None
        with pytest.raises(TypeError):
            PyOXL.GetTwoCameraTransformByCodedCircleMarker(*args)
        assert oxl.journal() == []


class TestTransformPointCloudInterface:
    @pytest.mark.parametrize("rotation, translation", [
        (np.arange(9.0).reshape(3, 3), np.array([1.0, 2.0, 3.0])),
        (np.arange(9.0), [1, 2, 3]),                                 # flat, and ints converted
        (np.arange(9.0).reshape(3, 3).T.copy().T, (1.0, 2.0, 3.0)),  # Fortran order: read in C order
        (np.arange(12.0)[:9], np.arange(5.0)[:3]),                    # longer arrays: the first values
        (np.arange(18.0).reshape(3, 6)[:, ::2], np.array([1.0, 2.0, 3.0])),  # strided view: copied
    ])
    def test_values_reach_the_library_in_c_order(self, oxl, rotation, translation):
        oxl.script("TransformPointCloud", result=None)
        pm = PyOXL.PointMap()
        assert PyOXL.TransformPointCloud(rotation, translation, pm) is None
        (args,) = oxl.journal("TransformPointCloud")
        assert args["rotation"] == np.ascontiguousarray(rotation, dtype=np.float64).ravel()[:9].tolist()
        assert args["translation"] == np.ascontiguousarray(translation, dtype=np.float64).ravel()[:3].tolist()
        assert args["map"] == [0, 0]

    @pytest.mark.parametrize("rotation, translation, what", [
        (np.zeros(8), np.zeros(3), "rotation needs 9"),
        (np.zeros((2, 2)), np.zeros(3), "rotation needs 9"),
        (np.zeros(9), np.zeros(2), "translation needs 3"),
        (np.zeros(9), 5.0, "translation needs 3"),
        (None, np.zeros(3), "rotation needs 9"),  # None becomes one NaN
    ])
    def test_short_arrays_are_refused_before_the_library(self, oxl, rotation, translation, what):
        with pytest.raises(ValueError, match=what):
            PyOXL.TransformPointCloud(rotation, translation, PyOXL.PointMap())
        assert oxl.journal() == []

    @pytest.mark.parametrize("args", [
        (np.eye(3), np.zeros(3), None), ("abc", np.zeros(3), PyOXL.PointMap()), (np.eye(3), np.zeros(3), "map"),
    ])
    def test_wrong_types_raise_type_error(self, oxl, args):
        with pytest.raises(TypeError):
            PyOXL.TransformPointCloud(*args)
        assert oxl.journal() == []


# Real work ---------------------------------------------------------------------

def test_transform_point_cloud_changes_the_map_in_place():
    pm = PyOXL.PointMapCreate(PyOXL.PointMapTypeEnum.PointsOnly, PyOXL.Size(5, 4))
    try:
        view = np.asarray(pm)
        rng = np.random.default_rng(3)
        view[...] = rng.uniform(-100.0, 100.0, view.shape)
        view[1, 2] = np.nan
        before = view.copy()
        angle = 0.7
        r = np.array([[np.cos(angle), -np.sin(angle), 0.0], [np.sin(angle), np.cos(angle), 0.0], [0.0, 0.0, 1.0]])
        t = np.array([10.0, -20.0, 30.0])
        assert PyOXL.TransformPointCloud(r, t, pm) is None
        after = np.asarray(pm)
        valid = np.isfinite(before).all(axis=2)
        np.testing.assert_allclose(after[valid], before[valid] @ r.T + t, rtol=1e-12, atol=1e-12)
        assert np.isnan(after[1, 2]).all()
    finally:
        PyOXL.PointMapDestroy(pm)


DEVICE_FILE = {"devices": [
    {"serial": "MARK-U-01", "name": "Marker USB", "port_type": "USB", "scene": "markers"},
    {"serial": "MARK-G-01", "name": "Marker GigE", "port_type": "GigE", "cameras": 2, "scene": "markers"},
]}


@pytest.fixture
def marker_devices(tmp_path, monkeypatch):
    """The library started with two devices looking at the marker board."""
    path = tmp_path / "devices.json"
    path.write_text(json.dumps(DEVICE_FILE))
    PyOXL.SystemShutdown()
    monkeypatch.setenv("OXL_DEVICE_FILE", str(path))
    assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()
    yield
    PyOXL.SystemShutdown()


def capture(serial, camera):
    x1 = PyOXL.X1.Create(PyOXL.SystemFindDevice(serial), camera)
    assert x1.Open(), PyOXL.GetLastErrorMessage()
    opts = PyOXL.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    assert x1.Capture(opts), PyOXL.GetLastErrorMessage()
    return x1, x1.GetImage(), x1.GetPointMap()


def test_markers_found_on_the_virtual_device(marker_devices):
    x1, image, _ = capture("MARK-U-01", PyOXL.CameraID_Left)
    try:
        found = PyOXL.DetectCodedCircleMarker(image, PyOXL.CodedCircleMarkerType())
        assert len(found) == 12  # the board's 4 x 3 markers
        codes = [m.code for m in found]
        assert len(set(codes)) == 12 and codes == sorted(codes)
        pixels = np.asarray(image)
        for m in found:  # each centre on a dark dot
            assert pixels[int(round(m.y)), int(round(m.x))] < 60
        # The array overload finds the same on the image's pixels, and on a copy.
        same = PyOXL.DetectCodedCircleMarker(pixels, PyOXL.CodedCircleMarkerType())
        copied = PyOXL.DetectCodedCircleMarker(np.array(pixels[:, ::-1][:, ::-1]), PyOXL.CodedCircleMarkerType())
        for other in (same, copied):
            assert [(m.x, m.y, m.code) for m in other] == [(m.x, m.y, m.code) for m in found]
        # Mirrored left to right, the board reads as seen from behind: mirrored
        # codes, at mirrored places (pixel centres at whole numbers).
        width = pixels.shape[1]
        mirrored = PyOXL.DetectCodedCircleMarker(np.ascontiguousarray(pixels[:, ::-1]),
                                                 PyOXL.CodedCircleMarkerType())
        assert sorted(m.code for m in mirrored) == sorted(mirror_code(c, 12) for c in codes)
        by_code = {m.code: m for m in found}
        for m in mirrored:
            original = by_code[next(c for c in codes if mirror_code(c, 12) == m.code)]
            assert abs(m.x - (width - 1 - original.x)) < 0.05 and abs(m.y - original.y) < 0.05
    finally:
        x1.Close()
        PyOXL.X1.Destroy(x1)


def test_two_camera_transform_matches_the_calibration(marker_devices):
    left, image_l, points_l = capture("MARK-G-01", PyOXL.CameraID_Left)
    right, image_r, points_r = capture("MARK-G-01", PyOXL.CameraID_Right)
    try:
        result, r, t = PyOXL.GetTwoCameraTransformByCodedCircleMarker(points_l, image_l, points_r, image_r,
                                                                      PyOXL.CodedCircleMarkerType())
        assert result >= 9, PyOXL.GetLastErrorMessage()  # of the board's 12, those both cameras see whole
        np.testing.assert_allclose(r @ r.T, np.eye(3), atol=1e-9)
        # The calibration: each camera's pose from the projector; right from left.
        ok_l, e_l = left.GetExtrinsicMatrix()
        ok_r, e_r = right.GetExtrinsicMatrix()
        assert ok_l and ok_r
        truth = np.array(e_r, dtype=np.float64).reshape(4, 4) @ np.linalg.inv(np.array(e_l).reshape(4, 4))
        cos_angle = (np.trace(r.T @ truth[:3, :3]) - 1.0) / 2.0
        assert np.degrees(np.arccos(min(1.0, cos_angle))) < 0.05
        np.testing.assert_allclose(t, truth[:3, 3], atol=0.5)
        # TransformPointCloud with the pair moves the left map into the right camera's frame.
        pl = np.asarray(points_l)
        before = pl.copy()
        PyOXL.TransformPointCloud(r, t, points_l)
        valid = np.isfinite(before).all(axis=2)
        np.testing.assert_allclose(np.asarray(points_l)[valid], before[valid] @ r.T + t, rtol=1e-12, atol=1e-9)
    finally:
        for unit in (left, right):
            unit.Close()
            PyOXL.X1.Destroy(unit)
