"""Every program in examples/ runs as a smoke test on small virtual devices,
in a fresh process, writing into a temporary folder. A new example must add
its row to EXAMPLES (the last test checks that every file has one)."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image as PILImage

import PyOXL

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES_DIR = os.path.join(ROOT, "examples")

# Small devices, so that the examples run quickly: a two-camera GigE unit
# (first in the list) and a one-camera USB unit.
DEVICES = {"devices": [
    {"serial": "SMOKE-G", "name": "Smoke GigE", "port_type": "GigE", "cameras": 2,
     "resolution": {"width": 320, "height": 256},
     "capabilities": {"capture_modes": ["Fast", "Normal", "Robust", "FixedLineScan"]}},
    {"serial": "SMOKE-U", "name": "Smoke USB", "port_type": "USB", "resolution": {"width": 320, "height": 256}},
]}

# example -> (arguments, with {out} for the output folder; files it must write there)
EXAMPLES = {
    "quickstart.py": (["{out}"], ["capture.ply", "capture.png", "capture_depth.png"]),
    "fit_table_plane.py": (["SMOKE-U"], []),
    "two_cameras.py": (["{out}", "--frame", "right", "--serial", "SMOKE-G"], ["two_cameras.png", "two_cameras.ply"]),
    "line_scan.py": (["{out}", "--scan-time-ms", "200", "--near", "400", "--serial", "SMOKE-G"], ["line_scan.ply"]),
}


def run_example(name, tmp_path):
    arguments, _ = EXAMPLES[name]
    devices = tmp_path / "devices.json"
    devices.write_text(json.dumps(DEVICES))
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PyOXL.__file__), OXL_DEVICE_FILE=str(devices))
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES_DIR, name), *(a.format(out=out) for a in arguments)],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout, out


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_example_runs(name, tmp_path):
    stdout, out = run_example(name, tmp_path)
    for produced in EXAMPLES[name][1]:
        path = out / produced
        assert path.stat().st_size > 0, produced
        assert str(path) in stdout


def test_two_cameras_picture_and_cloud(tmp_path):
    from plyfile import PlyData

    stdout, out = run_example("two_cameras.py", tmp_path)
    assert "Baseline: 200.0 mm" in stdout
    with PILImage.open(out / "two_cameras.png") as picture:
        assert picture.size == (640, 256)  # both images side by side
        pixels = np.asarray(picture.convert("RGB")).astype(int)
    coloured = np.abs(pixels[..., 0] - pixels[..., 1]) + np.abs(pixels[..., 1] - pixels[..., 2]) > 0
    assert coloured[:, :320].any() and coloured[:, 320:].any()  # lines cross from one view into the other
    vertices = PlyData.read(str(out / "two_cameras.ply"))["vertex"]
    assert len(vertices) > 1000 and "red" in vertices.data.dtype.names


def test_line_scan_cloud(tmp_path):
    from plyfile import PlyData

    _, out = run_example("line_scan.py", tmp_path)
    z = np.asarray(PlyData.read(str(out / "line_scan.ply"))["vertex"]["z"])
    z = z[np.isfinite(z)]
    assert len(z) > 1000 and z.min() >= 400.0  # the --near limit


def test_every_example_has_a_row():
    present = {name for name in os.listdir(EXAMPLES_DIR) if name.endswith(".py")}
    assert present == set(EXAMPLES), "add each example in examples/ to EXAMPLES"
