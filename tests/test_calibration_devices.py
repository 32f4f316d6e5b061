"""The measurement tools on virtual devices, through the module: the accuracy
test on a printed chessboard (and the scale error it finds), the compensator
on a device that drifts as it warms, and the external camera placed from
three board views and checked against that camera's own capture."""
import json

import numpy as np
import pytest

import PyOXL
from PyOXL import X1, X1_CaptureOptions


def canonical(code, n):
    mask = (1 << n) - 1
    return min(((code >> k) | (code << (n - k))) & mask for k in range(n))


def marker_codes(count, n=12):
    """Codes that read back uniquely: canonical, 3 .. n - 3 dark sectors, no rotational symmetry."""
    codes = []
    for c in range(1, 1 << n):
        if canonical(c, n) != c or not 3 <= bin(c).count("1") <= n - 3:
            continue
        if any(((c >> k) | (c << (n - k))) & ((1 << n) - 1) == c for k in range(1, n)):
            continue
        codes.append(c)
        if len(codes) == count:
            return codes
    raise AssertionError("not enough codes")


def marker_board(center, rotation_deg, cols=6, rows=5, pitch=42.0, first=0):
    codes = marker_codes(first + cols * rows)[first:]
    markers = [{"x": (c - (cols - 1) / 2) * pitch, "y": (r - (rows - 1) / 2) * pitch, "code": codes[r * cols + c]}
               for r in range(rows) for c in range(cols)]
    return {"type": "board", "center": center, "size": [cols * pitch + 30.0, rows * pitch + 30.0],
            "rotation_deg": rotation_deg, "marker_radius": 5.0, "markers": markers}


def usb_device(serial, scene, width=1280, height=1024, **model):
    return {"serial": serial, "name": serial, "port_type": "USB", "resolution": {"width": width, "height": height},
            "scene": scene, "camera_model": model}


class Library:
    """Starts the library on a device file written into a folder; opened units are closed at the end."""

    def __init__(self, folder, devices, scenes, monkeypatch):
        for name, objects in scenes.items():
            (folder / name).write_text(json.dumps({"objects": objects}))
        path = folder / "devices.json"
        path.write_text(json.dumps({"devices": devices}))
        monkeypatch.setenv("OXL_DEVICE_FILE", str(path))
        self.units = []

    def __enter__(self):
        assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()
        return self

    def unit(self, serial):
        unit = X1.Create(PyOXL.SystemFindDevice(serial))
        assert unit.IsValid(), PyOXL.GetLastErrorMessage()
        self.units.append(unit)
        assert unit.Open(), PyOXL.GetLastErrorMessage()
        return unit

    def __exit__(self, *exc):
        for unit in self.units:
            unit.Close()
            X1.Destroy(unit)
        PyOXL.SystemShutdown()


def capture(unit):
    assert unit.Capture(X1_CaptureOptions()), PyOXL.GetLastErrorMessage()
    return unit.GetImage().Clone(), unit.GetPointMap().Clone()


def destroy(*objects):
    for obj in objects:
        type(obj).Destroy(obj)


def image_from(array):
    image = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(array.shape[1], array.shape[0]))
    np.asarray(image)[...] = array.reshape(np.asarray(image).shape)
    return image


def map_from(array):
    pm = PyOXL.PointMapCreate(PyOXL.PointMapTypeEnum.PointsOnly, PyOXL.Size(array.shape[1], array.shape[0]))
    np.asarray(pm)[...] = array
    return pm


# The accuracy test -------------------------------------------------------------

CHESSBOARD = {"type": "board", "center": [0.0, 0.0, 600.0], "size": [330.0, 270.0], "rotation_deg": [0.0, 0.0, 7.0],
              "print": {"kind": "chessboard", "cols": 10, "rows": 8, "pitch": 30.0}}
INNER = (7, 9)  # inner corners: rows, columns


def test_accuracy_test_on_a_printed_chessboard_finds_the_scale_error(tmp_path, monkeypatch):
    devices = [usb_device("ACC-PLAIN", "board.json", 640, 512, antialias_2d=True),
               usb_device("ACC-SCALED", "board.json", 640, 512, antialias_2d=True, scale_error=1.001)]
    results = {}
    with Library(tmp_path, devices, {"board.json": [CHESSBOARD]}, monkeypatch) as library:
        for serial in ("ACC-PLAIN", "ACC-SCALED"):
            unit = library.unit(serial)
            image, points = capture(unit)
            ok, camera_matrix, distortion = unit.GetIntrinsicParameters()
            assert ok
            results[serial] = (PyOXL.TestAccuracy(image, points, *INNER, 30.0),
                               PyOXL.TestAccuracy(image, points, camera_matrix, distortion, *INNER, 30.0))
            features3d = np.reshape(results[serial][1][2], (-1, 3))
            assert np.all(np.abs(features3d[:, 2] - 600.0) < 60.0)  # on the board, in the camera frame
            destroy(image, points)
    n = INNER[0] * INNER[1]
    for serial, pair in results.items():
        for result, corners2d, corners3d, mean, most in pair:
            assert result == n, (serial, PyOXL.GetLastErrorMessage())
            assert len(corners2d) == 2 * n and len(corners3d) == 3 * n
            assert 0.0 <= mean <= most
    for plain, scaled in zip(*results.values()):
        assert plain[3] < 0.05 and plain[4] < 0.15  # mean and maximum distance from the ideal grid, mm
        # 1.001 on a 180 x 240 mm grid puts corners ~0.09 mm off on average.
        assert scaled[3] > plain[3] + 0.04


# The compensator ---------------------------------------------------------------

def test_compensator_takes_a_warming_device_back_to_its_reference(tmp_path, monkeypatch):
    drift = {"translation_mm_per_deg": [6.0, -4.0, 9.0], "rotation_deg_per_deg": [0.15, 0.1, 0.0]}
    scene = [marker_board([0.0, 0.0, 600.0], [0.0, 0.0, 4.0]), {"type": "plane", "point": [0, 0, 800]}]
    with Library(tmp_path, [usb_device("DRIFT", "markers.json", warmup_drift=drift)], {"markers.json": scene},
                 monkeypatch) as library:
        unit = library.unit("DRIFT")
        reference_image, reference = capture(unit)
        compensator = PyOXL.Compensator_FixedMarkers()
        assert compensator.Initialize(reference, reference_image, 6) >= 20, PyOXL.GetLastErrorMessage()
        for _ in range(3):  # each capture warms the projector
            image, points = capture(unit)
        ok, drift_mm = compensator.Update(points, image)
        assert ok, PyOXL.GetLastErrorMessage()
        assert drift_mm > 0.3
        ok, same = compensator.Apply(points)
        assert ok
        # The compensated map measured against the reference: no drift left.
        check = PyOXL.Compensator_FixedMarkers()
        assert check.Initialize(reference, reference_image, 6) >= 20
        ok, left = check.Update(same, image)
        assert ok and left < 0.05, left
        destroy(reference_image, reference, image, points)


# The external camera -------------------------------------------------------------

BOARD_VIEWS = [([0.0, 0.0, 600.0], [0.0, 0.0, 5.0]), ([30.0, -15.0, 520.0], [14.0, -20.0, 3.0]),
               ([-20.0, 10.0, 700.0], [-12.0, 18.0, -4.0])]
EXTERNAL = {"fx": 1100.0, "fy": 1100.0, "cx": 511.5, "cy": 383.5, "antialias_2d": True,
            "pose": {"translation_mm": [220.0, -40.0, 0.0], "rotation_deg": [-4.0, -20.0, 0.0]}}


def test_external_camera_placed_from_three_views_sees_what_it_captures(tmp_path, monkeypatch):
    views = []
    for k, (center, rotation) in enumerate(BOARD_VIEWS):
        folder = tmp_path / f"view{k}"
        folder.mkdir()
        devices = [usb_device("CAM-3D", "board.json", antialias_2d=True),
                   usb_device("CAM-EXT", "board.json", 1024, 768, **EXTERNAL)]
        with Library(folder, devices, {"board.json": [marker_board(center, rotation)]}, monkeypatch) as library:
            image, points = capture(library.unit("CAM-3D"))
            external = library.unit("CAM-EXT")
            assert external.Capture(X1_CaptureOptions()), PyOXL.GetLastErrorMessage()
            ok, camera_matrix, distortion = external.GetIntrinsicParameters()
            assert ok
            views.append((np.array(image, copy=True), np.array(points, copy=True),
                          np.array(external.GetImage(), copy=True).reshape(768, 1024),
                          np.array(external.GetPointMap(), copy=True)))
            destroy(image, points)
    made = []
    arguments = []
    for image, points, external_image, _ in views:
        made += [image_from(image), map_from(points)]
        arguments += [made[-2], made[-1], external_image]
    try:
        ok, matrix, error = PyOXL.GetExternalCameraExtrinsicMatrix(*arguments, 1024, 768, camera_matrix, distortion)
        assert ok, PyOXL.GetLastErrorMessage()
        assert error < 0.5
        # The board of the last view as the external camera would see it,
        # against what it measured itself.
        seen = PyOXL.GetExternalCameraPointMap(made[-1], 1024, 768, camera_matrix, distortion, matrix)
        assert seen.IsValid(), PyOXL.GetLastErrorMessage()
        predicted, measured = np.asarray(seen), views[-1][3]
        both = np.isfinite(predicted).all(axis=2) & np.isfinite(measured).all(axis=2)
        assert both.sum() > 50000
        distance = np.linalg.norm(predicted[both] - measured[both], axis=1)
        assert np.median(distance) < 0.3 and np.percentile(distance, 99) < 1.5
        destroy(seen)
    finally:
        destroy(*made)
