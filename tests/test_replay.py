"""Replay devices: a device-file entry whose "replay" folder of recorded point
maps and images is served by X1 and X2 captures, in order and looping."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import PyOXL

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SMALL = {"width": 96, "height": 80}


def write_devices(path, *devices):
    path.write_text(json.dumps({"devices": list(devices)}))
    return path


def start_on(monkeypatch, device_file):
    PyOXL.SystemShutdown()
    monkeypatch.setenv("OXL_DEVICE_FILE", str(device_file))
    assert PyOXL.SystemInit(), PyOXL.GetLastErrorMessage()


def open_x1(serial):
    x1 = PyOXL.X1.Create(PyOXL.SystemFindDevice(serial), PyOXL.CameraID_Left)
    assert x1.IsValid() and x1.Open(), PyOXL.GetLastErrorMessage()
    return x1


@pytest.fixture
def recorded(tmp_path, monkeypatch):
    """Three captures of a small virtual device: rec/c0.ply + c0.png, rec/c1.pcd
    + c1.png, rec/c2.ply + c2.png; the captured arrays (copies) as recorded."""
    rec = tmp_path / "rec"
    rec.mkdir()
    start_on(monkeypatch, write_devices(tmp_path / "recorder.json", {
        "serial": "REC", "name": "Recorder", "port_type": "USB", "resolution": SMALL, "scene": "default"}))
    x1 = open_x1("REC")
    frames = []
    try:
        for n, ext in enumerate(("ply", "pcd", "ply")):
            opts = PyOXL.X1_CaptureOptions()
            opts.exposure_time_3d = 5 + 10 * n  # the captures differ
            assert x1.Capture(opts)
            points, image = x1.GetPointMap(), x1.GetImage()
            assert points.SaveWithImage(str(rec / f"c{n}.{ext}"), image)
            assert image.SaveImage(str(rec / f"c{n}.png"))
            frames.append((np.array(points, copy=True), np.array(image, copy=True)))
    finally:
        PyOXL.X1.Destroy(x1)
        PyOXL.SystemShutdown()
    # The files hold 4-byte floats.
    return rec, [(p.astype(np.float32).astype(np.float64), i) for p, i in frames]


def test_x1_serves_the_recordings_in_order_and_loops(recorded, tmp_path, monkeypatch):
    rec, frames = recorded
    assert any(np.isnan(p).any() for p, _ in frames) and all(np.isfinite(p).any() for p, _ in frames)
    assert not np.array_equal(frames[0][0], frames[1][0], equal_nan=True)
    start_on(monkeypatch, write_devices(tmp_path / "replay.json", {
        "serial": "RP", "name": "Replay", "port_type": "USB", "replay": "rec"}))
    try:
        x1 = open_x1("RP")
        for n in range(7):
            assert x1.Capture(), PyOXL.GetLastErrorMessage()
            want_points, want_image = frames[n % 3]
            points = np.asarray(x1.GetPointMap())
            assert points.shape == (80, 96, 3) and points.dtype == np.float64
            np.testing.assert_array_equal(points, want_points)
            image = x1.GetImage()
            assert image.GetType() == PyOXL.Mono8
            np.testing.assert_array_equal(np.asarray(image), want_image)
            depth = np.asarray(x1.GetDepthMap())
            confidence = np.asarray(x1.GetConfidenceMap())
            assert depth.shape == confidence.shape == (80, 96)
            np.testing.assert_array_equal(depth, want_points[..., 2])
            np.testing.assert_array_equal(confidence, np.where(np.isfinite(want_points[..., 2]), 1.0, 0.0))
        PyOXL.X1.Destroy(x1)
    finally:
        PyOXL.SystemShutdown()


@pytest.mark.skipif(not hasattr(PyOXL, "X2"), reason="this build of the module binds no X2 (the library's X2 "
                                                    "replay is tested in GoogleTest)")
def test_x2_gives_both_images_and_the_correspondence(recorded, tmp_path, monkeypatch):
    rec, frames = recorded
    # A right image for the first recording only.
    right = np.asarray(frames[0][1])[::-1].copy()
    img = PyOXL.ImageCreate(PyOXL.Mono8, PyOXL.Size(96, 80))
    np.asarray(img)[...] = right.reshape(np.asarray(img).shape)
    assert img.SaveImage(str(rec / "c0_right.png"))
    PyOXL.ImageDestroy(img)
    start_on(monkeypatch, write_devices(tmp_path / "replay.json", {
        "serial": "RP2", "name": "Stereo replay", "port_type": "GigE", "cameras": 2, "baseline_mm": 150,
        "replay": str(rec), "capabilities": {"color_cameras": True}}))
    try:
        x2 = PyOXL.X2.Create(PyOXL.SystemFindDevice("RP2"))
        assert x2.IsValid() and x2.Open()
        for n in range(4):
            assert x2.Capture(), PyOXL.GetLastErrorMessage()
            want_points, want_image = frames[n % 3]
            np.testing.assert_array_equal(np.asarray(x2.GetPointMap()), want_points)
            left = x2.GetImage(PyOXL.CameraID_Left)
            assert left.GetType() == PyOXL.BGR8  # grey recordings on a colour device
            grey = want_image.reshape(80, 96)
            np.testing.assert_array_equal(np.asarray(left), np.stack([grey] * 3, axis=2))
            right_now = np.asarray(x2.GetImage(PyOXL.CameraID_Right))
            if n % 3 == 0:
                np.testing.assert_array_equal(right_now, np.stack([right.reshape(80, 96)] * 3, axis=2))
            else:
                assert not right_now.any()  # no right image recorded: black
            corr = np.asarray(x2.GetCorrespondMap())
            assert corr.shape == (80, 96, 2)
            valid = np.isfinite(want_points).all(axis=2)
            assert np.isfinite(corr[valid]).all() and np.isnan(corr[~valid]).all()
            # Where the right camera, beside the left one, sees each point: about
            # the same row, and a disparity that shrinks with the distance.
            rows, columns = np.mgrid[0:80, 0:96]
            assert np.median(np.abs(corr[valid][:, 1] - rows[valid])) < 3.0
            disparity = columns[valid] - corr[valid][:, 0]
            assert np.corrcoef(want_points[valid][:, 2], disparity)[0, 1] < -0.5
        PyOXL.X2.Destroy(x2)
    finally:
        PyOXL.SystemShutdown()


def test_replays_what_the_quick_start_wrote(tmp_path, monkeypatch):
    out = tmp_path / "quick"
    env = dict(os.environ)
    env["OXL_DEVICE_FILE"] = str(write_devices(tmp_path / "small.json", {
        "serial": "QS", "name": "Quick", "port_type": "USB", "resolution": SMALL}))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(PyOXL.__file__)),
                                                      env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), str(out)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    start_on(monkeypatch, write_devices(tmp_path / "replay.json", {
        "serial": "RQ", "name": "Replay", "port_type": "USB", "replay": str(out)}))
    try:
        recorded_points = PyOXL.PointMap.CreateFromFile(str(out / "capture.ply"), PyOXL.Size(96, 80),
                                                        PyOXL.Millimeter)
        recorded_image = PyOXL.Image.CreateFromFile(str(out / "capture.png"))
        assert recorded_points.IsValid() and recorded_image.IsValid()
        x1 = open_x1("RQ")
        for _ in range(2):  # one recording (capture_depth.png is no recording): the same each time
            assert x1.Capture()
            np.testing.assert_array_equal(np.asarray(x1.GetPointMap()), np.asarray(recorded_points))
            np.testing.assert_array_equal(np.asarray(x1.GetImage()), np.asarray(recorded_image))
        PyOXL.X1.Destroy(x1)
    finally:
        PyOXL.SystemShutdown()


def _garbage_ply(folder):
    (folder / "a.ply").write_text("ply\nformat ascii 1.0\nobj_info width 64\nobj_info height 64\n"
                                  "element vertex 3\nproperty float x\nend_header\n1\n")


def _small_image(folder):
    (folder / "a.pcd").write_text("VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
                                  "WIDTH 64\nHEIGHT 64\nPOINTS 4096\nDATA ascii\n" + "1 2 3\n" * 4096)
    img = PyOXL.ImageCreate(PyOXL.Mono8, PyOXL.Size(32, 64))
    assert img.SaveImage(str(folder / "a.png"))
    PyOXL.ImageDestroy(img)


@pytest.mark.parametrize("make, folder_name, expected", [
    (None, "missing", "does not exist"),
    (lambda folder: None, "rec", "holds no point-map files (.ply or .pcd)"),
    (lambda folder: (folder / "capture_depth.png").write_bytes(b"\x89PNG"), "rec", "holds no point-map files"),
    (_garbage_ply, "rec", "a.ply\": "),
    (_small_image, "rec", "a.png\": the image is 32 x 64 but the point maps are 64 x 64"),
], ids=["missing", "empty", "images only", "unreadable point map", "image of another size"])
def test_bad_replay_folders_stop_the_start(make, folder_name, expected, tmp_path, monkeypatch):
    PyOXL.SystemShutdown()
    if make is not None:
        (tmp_path / folder_name).mkdir()
        make(tmp_path / folder_name)
    device_file = write_devices(tmp_path / "devices.json", {
        "serial": "BAD", "name": "Bad", "port_type": "USB", "replay": folder_name})
    monkeypatch.setenv("OXL_DEVICE_FILE", str(device_file))
    assert PyOXL.SystemInit() is False
    assert PyOXL.SystemIsInited() is False
    assert PyOXL.GetLastError() == -10
    message = PyOXL.GetLastErrorMessage()
    assert f"device file '{device_file}': devices[0].replay: " in message
    assert expected in message
    assert str(tmp_path / folder_name) in message  # the file or folder, by its full path
