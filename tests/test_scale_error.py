"""A device's systematic scale error (camera_model "scale_error"): captured
points are scaled about the camera's optical centre, so that they stay on
their pixel rays, in whatever frame they are delivered; off by default. The
accuracy test on a chessboard reports it, with and without intrinsics, within
10 % of what a rigid fit of the ideal grid to the scaled board leaves."""
import json

import numpy as np
import pytest

import PyOXL
from PyOXL import X1, X1_CaptureOptions, X1_CustomTransformOptions

SCALE = 1.001
OFFSET_MM = 120.0  # one-camera units: the camera stands at x = -offset / 2 in the device frame


def device(serial, **model):
    return {"serial": serial, "name": serial, "port_type": "USB", "resolution": {"width": 320, "height": 256},
            "scene": "default", "camera_model": {"noise_mm_at_1m": 0, **model}}


@pytest.fixture
def units(tmp_path):
    path = tmp_path / "devices.json"
    path.write_text(json.dumps({"devices": [device("SCALE-PLAIN"), device("SCALE-WRONG", scale_error=SCALE)]}))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OXL_DEVICE_FILE", str(path))
        assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()
        made = []
        try:
            for serial in ("SCALE-PLAIN", "SCALE-WRONG"):
                unit = X1.Create(PyOXL.SystemFindDevice(serial))
                made.append(unit)
                assert unit.Open(), PyOXL.GetLastErrorMessage()
            yield made
        finally:
            for unit in made:
                unit.Close()
                X1.Destroy(unit)
            PyOXL.SystemShutdown()


def capture(unit, device_frame):
    transform = X1_CustomTransformOptions()
    if device_frame:
        transform.coordinate_select = PyOXL.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
        transform.SetTransform(np.eye(4))
    assert unit.SetCustomTransformation(transform), PyOXL.GetLastErrorMessage()
    assert unit.Capture(X1_CaptureOptions()), PyOXL.GetLastErrorMessage()
    return np.array(unit.GetPointMap(), copy=True)


@pytest.mark.parametrize("device_frame", [False, True], ids=["camera frame", "device frame"])
def test_points_are_scaled_about_the_camera_centre(units, device_frame):
    plain, wrong = (capture(unit, device_frame) for unit in units)
    valid = np.isfinite(plain).all(axis=2)
    assert valid.sum() > 10000
    assert np.array_equal(valid, np.isfinite(wrong).all(axis=2))
    centre = np.array([-OFFSET_MM / 2.0, 0.0, 0.0]) if device_frame else np.zeros(3)
    np.testing.assert_allclose(wrong[valid] - centre, SCALE * (plain[valid] - centre), atol=1e-6)
    assert np.abs(wrong[valid] - plain[valid]).max() > 0.5  # ~0.6 mm at 600 mm and more


@pytest.mark.parametrize("value", [0.5, 1.2, "1.001"])
def test_a_scale_error_out_of_range_stops_the_start(tmp_path, value):
    path = tmp_path / "devices.json"
    path.write_text(json.dumps({"devices": [device("SCALE-BAD", scale_error=value)]}))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OXL_DEVICE_FILE", str(path))
        assert not PyOXL.SystemInit()
        assert PyOXL.GetLastError() == -10
        assert "camera_model.scale_error" in PyOXL.GetLastErrorMessage()


# The accuracy test finds the scale error --------------------------------------

CHESSBOARD = {"type": "board", "center": [0.0, 0.0, 600.0], "size": [330.0, 270.0], "rotation_deg": [0.0, 0.0, 7.0],
              "print": {"kind": "chessboard", "cols": 10, "rows": 8, "pitch": 30.0}}
ROWS, COLS, PITCH = 7, 9, 30.0  # inner corners


def closed_form(scale):
    """Mean and max distance between a board scaled by `scale` and the rigidly fitted ideal grid: the best rigid
    motion of a scaled copy has no rotation, and leaves (scale - 1) |g - centre| at every grid point g."""
    u, v = np.meshgrid((np.arange(COLS) - (COLS - 1) / 2) * PITCH, (np.arange(ROWS) - (ROWS - 1) / 2) * PITCH)
    r = (scale - 1.0) * np.hypot(u, v)
    return r.mean(), r.max()


def test_the_accuracy_test_reports_the_scale_error_within_ten_percent(tmp_path):
    (tmp_path / "board.json").write_text(json.dumps({"objects": [CHESSBOARD]}))
    scaled = {**device("SCALE-BOARD", scale_error=SCALE, antialias_2d=True), "scene": "board.json",
              "resolution": {"width": 1280, "height": 1024}}
    del scaled["camera_model"]["noise_mm_at_1m"]  # the default noise
    path = tmp_path / "devices.json"
    path.write_text(json.dumps({"devices": [scaled]}))
    mean, most = closed_form(SCALE)
    assert most == pytest.approx(0.15, abs=1e-12)  # 0.001 x 150 mm at the grid's corners
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OXL_DEVICE_FILE", str(path))
        assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()
        unit = X1.Create(PyOXL.SystemFindDevice("SCALE-BOARD"))
        try:
            assert unit.Open(), PyOXL.GetLastErrorMessage()
            assert unit.Capture(X1_CaptureOptions()), PyOXL.GetLastErrorMessage()
            image, points = unit.GetImage().Clone(), unit.GetPointMap().Clone()
            ok, camera_matrix, distortion = unit.GetIntrinsicParameters()
            assert ok
            for args in ((ROWS, COLS, PITCH), (camera_matrix, distortion, ROWS, COLS, PITCH)):
                result, _, _, reported_mean, reported_max = PyOXL.TestAccuracy(image, points, *args)
                assert result == ROWS * COLS, PyOXL.GetLastErrorMessage()
                assert reported_mean == pytest.approx(mean, rel=0.1), len(args)
                assert reported_max == pytest.approx(most, rel=0.1), len(args)
            PyOXL.ImageDestroy(image)
            PyOXL.PointMapDestroy(points)
            unit.Close()
        finally:
            X1.Destroy(unit)
            PyOXL.SystemShutdown()
