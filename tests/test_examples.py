"""Every program in examples/ runs to the end as a smoke test, in a fresh
interpreter (as a user would run it), writing into a temporary folder.

A new example must add its row to EXAMPLES (the last test checks that every
file has one): its arguments ("{out}" stands for the output folder), the
files it must write there, and whether it runs on the small devices below
(quicker) or on the built-in virtual devices.
"""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image as PILImage

import PyOXL

EXAMPLES_DIR = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Small devices, so that the examples run quickly: a two-camera GigE unit
# (first in the list) and a one-camera USB unit.
SMALL_DEVICES = {"devices": [
    {"serial": "SMOKE-G", "name": "Smoke GigE", "port_type": "GigE", "cameras": 2,
     "resolution": {"width": 320, "height": 256},
     "capabilities": {"capture_modes": ["Fast", "Normal", "Robust", "FixedLineScan"]}},
    {"serial": "SMOKE-U", "name": "Smoke USB", "port_type": "USB", "resolution": {"width": 320, "height": 256}},
]}

SMALL, BUILT_IN = "small", "built-in"

# example -> (arguments, files it must write into {out}, devices)
EXAMPLES = {
    "quickstart.py": (["{out}"], ["capture.ply", "capture.png", "capture_depth.png"], SMALL),
    "fit_table_plane.py": (["SMOKE-U"], [], SMALL),
    "two_cameras.py": (["{out}", "--frame", "right", "--serial", "SMOKE-G"], ["two_cameras.png", "two_cameras.ply"],
                       SMALL),
    "line_scan.py": (["{out}", "--scan-time-ms", "200", "--near", "400", "--serial", "SMOKE-G"], ["line_scan.ply"],
                     SMALL),
    "to_open3d.py": (["{out}"], [], BUILT_IN),
    "exposure_sweep.py": (["{out}", "--steps", "5"], [], BUILT_IN),
    "settings_roundtrip.py": (["{out}"], [], BUILT_IN),
    "offline_files.py": (["{out}"], [], BUILT_IN),
    "two_units_threads.py": (["{out}", "--frames", "2"], [], BUILT_IN),
    "opencv_interop.py": (["{out}"], [], BUILT_IN),
    "record_and_replay.py": (["{out}"], [], BUILT_IN),
    "markers.py": (["{out}"], ["markers.png"], BUILT_IN),
    "accuracy_report.py": (["{out}", "--serial", "LAB-ACCURACY"],
                           ["accuracy_report.md", "accuracy_report.json", "accuracy_report.png"], BUILT_IN),
}


def run_example(name, tmp_path, arguments=None, device_file=None):
    """Runs an example; returns (completed process, output folder)."""
    row_arguments, _, devices = EXAMPLES[name]
    out = tmp_path / "out"
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("OXL_DEVICE_FILE", None)  # the built-in devices
    if device_file is None and devices == SMALL:
        device_file = tmp_path / "devices.json"
        device_file.write_text(json.dumps(SMALL_DEVICES))
    if device_file is not None:
        env["OXL_DEVICE_FILE"] = str(device_file)
    # The PyOXL that this test run imported, also from the example's own folder.
    module_dir = os.path.dirname(os.path.abspath(PyOXL.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    arguments = row_arguments if arguments is None else arguments
    run = subprocess.run([sys.executable, str(EXAMPLES_DIR / name), *(a.replace("{out}", str(out)) for a in arguments)],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    return run, out


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_example_runs(name, tmp_path):
    run, out = run_example(name, tmp_path)
    assert run.returncode == 0, f"{name} failed:\n{run.stdout}\n{run.stderr}"
    assert run.stdout.strip(), f"{name} printed nothing"
    for produced in EXAMPLES[name][1]:
        path = out / produced
        assert path.stat().st_size > 0, produced
        assert str(path) in run.stdout
    if "{out}" in EXAMPLES[name][0]:
        assert [p for p in out.iterdir() if p.stat().st_size > 0], f"{name} wrote nothing into its output folder"


def test_two_cameras_picture_and_cloud(tmp_path):
    from plyfile import PlyData

    run, out = run_example("two_cameras.py", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Baseline: 200.0 mm" in run.stdout
    with PILImage.open(out / "two_cameras.png") as picture:
        assert picture.size == (640, 256)  # both images side by side
        pixels = np.asarray(picture.convert("RGB")).astype(int)
    coloured = np.abs(pixels[..., 0] - pixels[..., 1]) + np.abs(pixels[..., 1] - pixels[..., 2]) > 0
    assert coloured[:, :320].any() and coloured[:, 320:].any()  # lines cross from one view into the other
    vertices = PlyData.read(str(out / "two_cameras.ply"))["vertex"]
    assert len(vertices) > 1000 and "red" in vertices.data.dtype.names


def test_line_scan_cloud(tmp_path):
    from plyfile import PlyData

    run, out = run_example("line_scan.py", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    z = np.asarray(PlyData.read(str(out / "line_scan.ply"))["vertex"]["z"])
    z = z[np.isfinite(z)]
    assert len(z) > 1000 and z.min() >= 400.0  # the --near limit


def test_example_device_file_and_scenes_load(tmp_path):
    """The device file of examples/scenes (with its scene files and camera
    models) starts the library, and the quick start captures on it."""
    run, _ = run_example("quickstart.py", tmp_path, [str(tmp_path)], EXAMPLES_DIR / "scenes" / "devices.json")
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}"
    for serial in ("LAB-X2-01", "LAB-X1-01", "LAB-PLANE"):
        assert f"serial {serial}" in run.stdout
    assert "Point map: 800 x 600" in run.stdout  # the first device's resolution from the file


def test_accuracy_report_finds_the_scale_error(tmp_path):
    """The accuracy report's sphere spacing shows the device file's scale
    error of 1.001 (+0.2 mm on 200 mm) and none on the plain device."""
    run, out = run_example("accuracy_report.py", tmp_path, ["{out}"])  # both devices of the file
    assert run.returncode == 0, run.stdout + run.stderr
    report = json.loads((out / "accuracy_report.json").read_text())
    plain, scaled = report["summary"]["LAB-ACCURACY"], report["summary"]["LAB-ACCURACY-SCALE"]
    assert abs(plain["sphere_spacing_mean_mm"]) < 0.05
    assert abs(scaled["sphere_spacing_mean_mm"] - 0.2) < 0.05
    assert len(report["poses"]) == 14
    for pose in report["poses"]:
        assert 0.0 < pose["flatness_mm"] < 1.5 and max(pose["probing_form_mm"]) < 1.5
        assert all(abs(s) < 0.3 for s in pose["probing_size_mm"])


def test_every_example_has_a_row():
    present = {p.name for p in EXAMPLES_DIR.glob("*.py")}
    assert present == set(EXAMPLES), "add each example in examples/ to EXAMPLES"
