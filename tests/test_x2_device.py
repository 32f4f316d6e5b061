"""The two-camera unit X2 on the virtual devices, checked against the
renderer's geometry: frames of the point map, the calibration the unit
reports, both cameras' images, the correspondence map, the fixed line scan,
the encoded images, and the device state (cover, temperatures, settings)."""
import json
import time

import numpy as np
import pytest
from PIL import Image as PILImage, ImageSequence

import PyOXL
from PyOXL import X2, X2_CaptureOptions, X2_CustomTransformOptions

from test_x2 import record

GIGE_SERIAL = "OXLV-G-0001"
LEFT, RIGHT = PyOXL.CameraID_Left, PyOXL.CameraID_Right

# The built-in two-camera unit without measurement noise (everything else as
# built in: 1280 x 1024, 200 mm baseline, the default scene).
NOISE_FREE = {"devices": [{
    "serial": "OXLV-G-QUIET", "name": "Quiet GigE", "port_type": "GigE", "cameras": 2,
    "capabilities": {"x1": True, "x2": True, "capture_modes": ["Fast", "Normal", "Robust", "FixedLineScan"]},
    "camera_model": {"noise_mm_at_1m": 0},
}]}


class open_x2:
    """Library started, an X2 of the device created and opened; undone on exit."""

    def __init__(self, serial):
        self.serial = serial

    def __enter__(self):
        assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()
        self.x2 = X2.Create(PyOXL.SystemFindDevice(self.serial))
        assert self.x2.IsValid() and self.x2.Open(), PyOXL.GetLastErrorMessage()
        return self.x2

    def __exit__(self, *exc):
        try:
            self.x2.Close()
            X2.Destroy(self.x2)
            assert not self.x2.IsValid()
        finally:
            PyOXL.SystemShutdown()


@pytest.fixture
def gige(oxl):
    oxl.disable()
    with open_x2(GIGE_SERIAL) as x2:
        yield x2


class Stereo:
    """Both frames' captures of the noise-free unit and its calibration."""

    def __init__(self, x2):
        def capture(frame):
            o = X2_CaptureOptions()
            o.transform_to_camera, o.correspond2d = frame, True
            assert x2.Capture(o), PyOXL.GetLastErrorMessage()
            return np.array(x2.GetPointMap())

        self.right_frame = capture(RIGHT)
        self.left_frame = capture(LEFT)  # the last capture: its results are read below
        self.images = {cid: np.array(x2.GetImage(cid)) for cid in (LEFT, RIGHT)}
        self.correspondence = np.array(x2.GetCorrespondMap())
        self.depth = np.array(x2.GetDepthMap())
        self.extrinsic, self.camera_matrix, self.distortion = {}, {}, {}
        for cid in (LEFT, RIGHT):
            ok, matrix = x2.GetExtrinsicMatrix(cid)
            assert ok and len(matrix) == 16, PyOXL.GetLastErrorMessage()
            ok, camera_matrix, distortion = x2.GetIntrinsicParameters(cid)
            assert ok and len(camera_matrix) == 9 and len(distortion) == 5
            self.extrinsic[cid] = np.array(matrix, dtype=np.float64).reshape(4, 4)
            self.camera_matrix[cid] = np.array(camera_matrix, dtype=np.float64).reshape(3, 3)
            self.distortion[cid] = np.array(distortion, dtype=np.float64)
        self.valid = np.isfinite(self.left_frame).all(axis=2)
        rows, cols = np.nonzero(self.valid)
        self.pixels = np.column_stack([cols, rows]).astype(np.float64)  # (u, v) of each valid point

    def project(self, points, cid):
        """Pixels where camera `cid` sees points given in the left camera's frame."""
        e = self.extrinsic[cid]
        in_camera = points @ e[:3, :3].T + e[:3, 3]
        return project_through(in_camera, self.camera_matrix[cid], self.distortion[cid])


@pytest.fixture(scope="class")
def stereo(tmp_path_factory):
    path = tmp_path_factory.mktemp("devices") / "quiet.json"
    path.write_text(json.dumps(NOISE_FREE))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OXL_DEVICE_FILE", str(path))
        with open_x2("OXLV-G-QUIET") as x2:
            yield Stereo(x2)


def project_through(points, camera_matrix, distortion):
    """Pixels of points in a camera's frame: pinhole, then the radial (k1, k2,
    k3) and tangential (p1, p2) distortion in the usual order k1, k2, p1, p2, k3."""
    k1, k2, p1, p2, k3 = distortion
    x, y = points[:, 0] / points[:, 2], points[:, 1] / points[:, 2]
    r2 = x * x + y * y
    radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))
    xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x)
    yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y
    (fx, _, cx), (_, fy, cy) = camera_matrix[0], camera_matrix[1]
    return np.column_stack([fx * xd + cx, fy * yd + cy])


def sample(image, where):
    """Bilinear samples of an image at (u, v) positions; NaN outside it."""
    u, v = where[:, 0], where[:, 1]
    h, w = image.shape
    inside = (u >= 0) & (v >= 0) & (u <= w - 1) & (v <= h - 1)
    u0 = np.clip(np.floor(u).astype(int), 0, w - 2)
    v0 = np.clip(np.floor(v).astype(int), 0, h - 2)
    fu, fv = u - u0, v - v0
    value = ((1 - fv) * ((1 - fu) * image[v0, u0] + fu * image[v0, u0 + 1])
             + fv * ((1 - fu) * image[v0 + 1, u0] + fu * image[v0 + 1, u0 + 1]))
    return np.where(inside, value, np.nan)


def rigid_fit(a, b):
    """Rotation and translation (double precision) taking points a onto b."""
    ca, cb = a.mean(axis=0), b.mean(axis=0)
    u, _, vt = np.linalg.svd((a - ca).T @ (b - cb))
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(vt.T @ u.T))])
    rotation = vt.T @ d @ u.T
    return rotation, cb - rotation @ ca


class TestGeometry:
    def test_both_frames_see_the_same_points(self, stereo):
        assert stereo.valid.mean() > 0.5
        assert (np.isfinite(stereo.right_frame).all(axis=2) == stereo.valid).all()
        z = stereo.left_frame[stereo.valid][:, 2]
        np.testing.assert_array_equal(stereo.depth[stereo.valid], z)  # depth is z of the selected frame
        assert 300.0 <= np.median(z) <= 900.0

    def test_extrinsic_matrix_maps_the_left_frame_onto_the_right(self, stereo):
        left, right = stereo.left_frame[stereo.valid], stereo.right_frame[stereo.valid]
        np.testing.assert_array_equal(stereo.extrinsic[LEFT], np.eye(4))
        e = stereo.extrinsic[RIGHT]
        np.testing.assert_array_equal(e[3], [0.0, 0.0, 0.0, 1.0])
        assert np.linalg.norm(e[:3, 3]) == pytest.approx(200.0, abs=1e-4)  # the baseline, mm
        # The float32 matrix maps within its own rounding (~1e-7 relative) ...
        mapped = left @ e[:3, :3].T + e[:3, 3]
        assert np.abs(mapped - right).max() < 1e-4
        # ... and the exact rigid motion between the frames maps within 1e-6 mm
        # and is the reported matrix rounded to float32.
        rotation, translation = rigid_fit(left, right)
        assert np.abs(left @ rotation.T + translation - right).max() < 1e-6
        np.testing.assert_allclose(e[:3, :3], rotation, atol=1e-7)
        np.testing.assert_allclose(e[:3, 3], translation, atol=2e-5)

    def test_each_point_projects_onto_its_own_pixel(self, stereo):
        points = stereo.left_frame[stereo.valid]
        assert np.abs(stereo.project(points, LEFT) - stereo.pixels).max() < 0.01
        # The same through the right camera's calibration, from its own frame.
        right = stereo.right_frame[stereo.valid]
        e = np.linalg.inv(stereo.extrinsic[RIGHT])  # back to the left frame
        assert np.abs(stereo.project(right @ e[:3, :3].T + e[:3, 3], LEFT) - stereo.pixels).max() < 0.01

    def test_correspondence_names_the_right_pixel_of_the_same_point(self, stereo):
        corr = stereo.correspondence
        assert corr.shape == stereo.valid.shape + (2,)
        assert np.isnan(corr[~stereo.valid]).all()
        seen = corr[stereo.valid]
        assert np.isfinite(seen).all()
        expected = stereo.project(stereo.left_frame[stereo.valid], RIGHT)
        assert np.abs(seen - expected).max() < 0.05

    def test_images_show_the_parallax(self, stereo):
        left = stereo.images[LEFT].astype(np.float32)
        right = stereo.images[RIGHT].astype(np.float32)
        assert left.shape == right.shape == stereo.valid.shape and left.std() > 0
        # Each surface point, looked up where the geometry says the right camera
        # sees it, has the brightness the left camera gives it ...
        where = stereo.project(stereo.left_frame[stereo.valid], RIGHT)
        warped = sample(right, where)
        inside = np.isfinite(warped)
        assert inside.mean() > 0.8
        seen_left, seen_right = left[stereo.valid][inside], right[stereo.valid][inside]
        matched = np.abs(warped[inside] - seen_left).mean()
        unmatched = np.abs(seen_right - seen_left).mean()
        assert matched < 0.3 * unmatched
        # ... tens of pixels away from the left one: the 200 mm baseline.
        shift = where[:, 0] - stereo.pixels[:, 0]
        assert np.abs(np.median(shift)) > 10.0 and np.ptp(shift) > 10.0


class TestCustomTransformation:
    @pytest.mark.parametrize("select, frame", [
        (PyOXL.CoordinateSelect_CameraLeft, LEFT), (PyOXL.CoordinateSelect_CameraRight, RIGHT)])
    def test_matrix_applies_to_the_selected_camera_frame(self, gige, select, frame):
        shift = np.eye(4)
        shift[:3, 3] = [10.0, -20.0, 30.0]
        t = X2_CustomTransformOptions()
        t.coordinate_select = select
        t.SetTransform(shift)
        assert gige.OpenProtectiveCover() and gige.SetCustomTransformation(t), PyOXL.GetLastErrorMessage()
        o = X2_CaptureOptions()
        o.transform_to_camera = LEFT if frame == RIGHT else RIGHT  # the selection wins
        assert gige.Capture(o), PyOXL.GetLastErrorMessage()
        moved = np.array(gige.GetPointMap())
        t.coordinate_select = PyOXL.CoordinateSelect_Disabled
        assert gige.SetCustomTransformation(t)
        o.transform_to_camera = frame
        assert gige.Capture(o)
        plain = np.array(gige.GetPointMap())
        valid = np.isfinite(plain).all(axis=2) & np.isfinite(moved).all(axis=2)
        # The built-in unit adds noise: the offset holds on average.
        offset = np.median(moved[valid] - plain[valid], axis=0)
        np.testing.assert_allclose(offset, [10.0, -20.0, 30.0], atol=0.5)
        ok, back = gige.GetCustomTransformation()
        assert ok and back.coordinate_select == PyOXL.CoordinateSelect_Disabled


class TestFixedLineScan:
    def test_read_before_start_fails_with_a_clear_error(self, gige):
        assert gige.GetFixedLineScanPointMap().IsValid() is False
        assert "no fixed line scan was started" in PyOXL.GetLastErrorMessage()
        mine = PyOXL.PointMapCreate(PyOXL.PointsOnly, PyOXL.Size(1280, 1024))
        try:
            assert gige.GetFixedLineScanPointMap(mine) is False
            assert "StartFixedLineScan" in PyOXL.GetLastErrorMessage()
        finally:
            PyOXL.PointMapDestroy(mine)
        assert gige.StopFixedLineScan() is False and "no fixed line scan is running" in PyOXL.GetLastErrorMessage()

    def test_sweep_fills_both_forms_and_stops(self, gige):
        assert gige.OpenProtectiveCover()
        o = X2_CaptureOptions()
        o.line_scanner_scan_time_ms = 60000  # a slow sweep: hardly anything yet
        assert gige.StartFixedLineScan(o), PyOXL.GetLastErrorMessage()
        early = np.array(gige.GetFixedLineScanPointMap())
        assert np.isfinite(early).all(axis=2).mean() < 0.05
        assert gige.Capture() is False and "line scan is running" in PyOXL.GetLastErrorMessage()
        assert gige.StartFixedLineScan() is False and "already running" in PyOXL.GetLastErrorMessage()
        assert gige.StopFixedLineScan(), PyOXL.GetLastErrorMessage()

        o.line_scanner_scan_time_ms = 50
        assert gige.StartFixedLineScan(o), PyOXL.GetLastErrorMessage()
        time.sleep(0.2)  # longer than the sweep
        returned = gige.GetFixedLineScanPointMap()
        xyz = np.array(returned)
        valid = np.isfinite(xyz).all(axis=2)
        assert xyz.shape == (1024, 1280, 3) and valid.mean() > 0.5
        mine = PyOXL.PointMapCreate(PyOXL.PointsOnly, PyOXL.Size(1280, 1024))
        try:
            assert gige.GetFixedLineScanPointMap(mine), PyOXL.GetLastErrorMessage()
            np.testing.assert_array_equal(np.array(mine), xyz)
        finally:
            PyOXL.PointMapDestroy(mine)
        # Successive bands of rows show successive strips of the scene, top to bottom.
        rows = [np.nanmean(np.where(valid[r:r + 8, :, None], xyz[r:r + 8], np.nan)[..., 1]) for r in (64, 512, 960)]
        assert rows[0] < rows[1] < rows[2]
        assert gige.StopFixedLineScan(), PyOXL.GetLastErrorMessage()
        assert gige.StopFixedLineScan() is False
        # After the stop reads are refused with a reason; the map read during
        # the scan holds the final sweep.
        assert not gige.GetFixedLineScanPointMap().IsValid()
        assert "fixed line scan was stopped" in PyOXL.GetLastErrorMessage()
        mine = PyOXL.PointMapCreate(PyOXL.PointsOnly, PyOXL.Size(1280, 1024))
        try:
            assert gige.GetFixedLineScanPointMap(mine) is False
            assert "fixed line scan was stopped" in PyOXL.GetLastErrorMessage()
        finally:
            PyOXL.PointMapDestroy(mine)
        np.testing.assert_array_equal(np.array(returned), xyz)
        assert gige.Capture(), PyOXL.GetLastErrorMessage()  # the unit captures again

    @pytest.mark.parametrize("near, far", [(500, 700), (0, 650), (620, 0)])
    def test_distance_limits(self, gige, near, far):
        assert gige.OpenProtectiveCover()
        o = X2_CaptureOptions()
        o.line_scanner_scan_time_ms, o.line_scanner_min_distance, o.line_scanner_max_distance = 20, near, far
        assert gige.StartFixedLineScan(o), PyOXL.GetLastErrorMessage()
        time.sleep(0.1)
        z = np.array(gige.GetFixedLineScanPointMap())[..., 2]
        assert gige.StopFixedLineScan()
        z = z[np.isfinite(z)]
        assert len(z) > 10000 and z.min() >= near and (far == 0 or z.max() <= far)

    @pytest.mark.parametrize("field, value, message", [
        ("line_scanner_scan_time_ms", 5, "line_scanner_scan_time_ms"),
        ("line_scanner_exposure_time_us", 5, "line_scanner_exposure_time_us"),
        ("line_scanner_brightness_threshold", 256, "line_scanner_brightness_threshold"),
        ("line_scanner_min_distance", -1, "line_scanner_min_distance"),
    ])
    def test_out_of_range_options_refused(self, gige, field, value, message):
        o = X2_CaptureOptions()
        setattr(o, field, value)
        assert gige.StartFixedLineScan(o) is False
        assert message in PyOXL.GetLastErrorMessage()
        assert gige.StopFixedLineScan() is False  # nothing started


class TestFilesAndState:
    def test_encoded_images_hold_both_cameras_patterns(self, gige, tmp_path):
        assert gige.SaveEncodedImagesData(str(tmp_path / "none.tif")) is False  # no capture yet
        assert gige.OpenProtectiveCover() and gige.Capture(), PyOXL.GetLastErrorMessage()
        assert gige.SaveEncodedImagesData(str(tmp_path / "raw.tif")), PyOXL.GetLastErrorMessage()
        with PILImage.open(tmp_path / "raw.tif") as tiff:
            pages = np.array([np.asarray(page) for page in ImageSequence.Iterator(tiff)])
        assert pages.shape == (30, 1024, 1280) and pages.dtype == np.uint8  # 15 pattern images per camera
        left, right = pages[:15].astype(int), pages[15:].astype(int)
        assert all(np.ptp(page) > 0 for page in pages)
        assert np.abs(left - right).mean() > 5  # two viewpoints
        assert np.abs(left[1:] - left[:-1]).mean() > 5  # a sequence of patterns

    def test_cover_and_temperatures(self, gige):
        Status = PyOXL.ProtectiveCoverStatus
        assert gige.OpenProtectiveCover(), PyOXL.GetLastErrorMessage()
        assert gige.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Open)
        assert gige.CloseProtectiveCover()
        assert gige.GetProtectiveCoverStatus() == (True, Status.ProtectiveCoverStatus_Closed)
        assert gige.Capture() is False and "cover" in PyOXL.GetLastErrorMessage()
        for cid in (LEFT, RIGHT):
            for part in (PyOXL.CameraTempSelector_Camera, PyOXL.CameraTempSelector_Sensor):
                ok, celsius = gige.GetCameraTemperature(cid, part)
                assert ok and 10.0 < celsius < 90.0, PyOXL.GetLastErrorMessage()
        assert gige.GetCameraTemperature(PyOXL.CameraID_Extra, PyOXL.CameraTempSelector_Camera) == (False, 0.0)
        assert "extra camera" in PyOXL.GetLastErrorMessage()
        ok, celsius = gige.GetProjectorTemperature()
        assert ok and 10.0 < celsius < 90.0

    def test_stored_options_and_settings_file_round_trip(self, gige, tmp_path):
        kept = X2_CaptureOptions()
        kept.transform_to_camera, kept.line_scanner_laser_position = RIGHT, 1234
        kept.exposure_time_3d, kept.projector_color = 17, PyOXL.ProjectorColor_Red
        assert kept.SetHDRScanTimesContent(2, 8)
        assert gige.SaveCaptureOptionParameters(kept), PyOXL.GetLastErrorMessage()
        ok, loaded = gige.LoadCaptureOptionParameters()
        assert ok and record(loaded) == record(kept)
        first = tmp_path / "first.json"
        assert gige.SaveSettingToFile(str(first)), PyOXL.GetLastErrorMessage()
        # Enumerations are written by name, everything else as its value.
        names = {"smoothness": "Off", "projector_color": "Red", "capture_mode": "Normal", "transform_to_camera": "Right"}
        assert json.loads(first.read_text())["capture_options"] == {**record(kept), **names}

        assert gige.SaveCaptureOptionParameters(X2_CaptureOptions())
        assert record(gige.LoadCaptureOptionParameters()[1]) == record(X2_CaptureOptions())
        changed = tmp_path / "changed.json"
        assert gige.SaveSettingToFile(str(changed)) and changed.read_text() != first.read_text()
        # The file sets the options that Capture() uses, as saved.
        assert gige.LoadSettingFromFile(str(first)), PyOXL.GetLastErrorMessage()
        again = tmp_path / "again.json"
        assert gige.SaveSettingToFile(str(again)) and json.loads(again.read_text()) == json.loads(first.read_text())
        assert gige.LoadSettingFromFile(str(tmp_path / "missing.json")) is False
        assert "missing.json" in PyOXL.GetLastErrorMessage()

    def test_queries_of_the_unit(self, gige):
        ok, size = gige.GetCameraResolution()
        assert ok and (size.width, size.height) == (1280, 1024)
        ok, low, high = gige.GetExposureTimeRange()
        assert ok and (low, high) == (3, 100)
        ok, low, high = gige.GetGainRange()
        assert ok and (low, high) == (0.0, 20.0)
        ok, r = gige.GetRoiRange()
        assert ok and r.width_max == 1280 and r.height_max == 1024
        assert gige.GetExtrinsicMatrix(PyOXL.CameraID_Extra)[0] is False
        ok, proposal = gige.GetAutoCaptureSetting()
        assert ok and 3 <= proposal.exposure_time_3d <= 100, PyOXL.GetLastErrorMessage()
