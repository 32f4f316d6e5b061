"""A device's systematic scale error (camera_model "scale_error"): captured
points are scaled about the camera's optical centre, so that they stay on
their pixel rays, in whatever frame they are delivered; off by default."""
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
