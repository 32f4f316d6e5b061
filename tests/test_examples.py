"""Every example runs to the end on the built-in virtual devices.

Each example is run in its own interpreter (as a user would run it), with
the arguments of EXAMPLE_ARGS; "{out}" stands for a fresh output folder.
"""
import os
import pathlib
import subprocess
import sys

import pytest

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
}


def test_every_example_has_a_row():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXAMPLE_ARGS)


@pytest.mark.parametrize("name", sorted(EXAMPLE_ARGS))
def test_example_runs(name, tmp_path):
    out = tmp_path / "out"
    args = [a.replace("{out}", str(out)) for a in EXAMPLE_ARGS[name]]
    env = dict(os.environ)
    env.pop("OXL_DEVICE_FILE", None)  # the built-in devices
    env["MPLBACKEND"] = "Agg"
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{name} failed:\n{done.stdout}\n{done.stderr}"
    assert done.stdout.strip(), f"{name} printed nothing"
    if "{out}" in EXAMPLE_ARGS[name]:
        written = [p for p in out.iterdir() if p.stat().st_size > 0]
        assert written, f"{name} wrote nothing into its output folder"
