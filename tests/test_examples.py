"""Every example runs to the end on the built-in virtual devices.

Each example is run in its own interpreter (as a user would run it), with
the arguments of EXAMPLE_ARGS; "{out}" stands for a fresh output folder.
"""
import os
import pathlib
import subprocess
import sys

import pytest

import PyOXL

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

EXAMPLE_ARGS = {
    "quickstart.py": ["{out}"],
    "fit_table_plane.py": [],
    "to_open3d.py": ["{out}"],
    "exposure_sweep.py": ["{out}", "--steps", "5"],
    "settings_roundtrip.py": ["{out}"],
    "offline_files.py": ["{out}"],
    "two_units_threads.py": ["{out}", "--frames", "2"],
    "opencv_interop.py": ["{out}"],
    "record_and_replay.py": ["{out}"],
}


def run_example(name, args, cwd, device_file=None):
    env = dict(os.environ)
    env.pop("OXL_DEVICE_FILE", None)  # the built-in devices
    if device_file:
        env["OXL_DEVICE_FILE"] = str(device_file)
    env["MPLBACKEND"] = "Agg"
    # The PyOXL that this test run imported, also from the example's own folder.
    module_dir = os.path.dirname(os.path.abspath(PyOXL.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def test_every_example_has_a_row():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXAMPLE_ARGS)


@pytest.mark.parametrize("name", sorted(EXAMPLE_ARGS))
def test_example_runs(name, tmp_path):
    out = tmp_path / "out"
    args = [a.replace("{out}", str(out)) for a in EXAMPLE_ARGS[name]]
    done = run_example(name, args, tmp_path)
    assert done.returncode == 0, f"{name} failed:\n{done.stdout}\n{done.stderr}"
    assert done.stdout.strip(), f"{name} printed nothing"
    if "{out}" in EXAMPLE_ARGS[name]:
        written = [p for p in out.iterdir() if p.stat().st_size > 0]
        assert written, f"{name} wrote nothing into its output folder"


def test_example_device_file_and_scenes_load(tmp_path):
    """The device file of examples/scenes (with its scene files and camera
    models) starts the library, and the quick start captures on it."""
    done = run_example("quickstart.py", [str(tmp_path)], tmp_path, EXAMPLES / "scenes" / "devices.json")
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    for serial in ("LAB-X2-01", "LAB-X1-01", "LAB-PLANE"):
        assert f"serial {serial}" in done.stdout
    assert "Point map: 800 x 600" in done.stdout  # the first device's resolution from the file
