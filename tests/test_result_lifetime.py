"""Views of a unit's results stay readable for the unit's lifetime, and the
validity queries leave the last error alone. The view checks run in a fresh
interpreter, so that a crash fails the test instead of ending the run."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import PyOXL

SMALL_DEVICES = {"devices": [
    {"serial": "T-LIFE-1", "name": "T-LIFE-1", "port_type": "USB", "cameras": 1,
     "resolution": {"width": 320, "height": 256}, "scene": "plane"},
    {"serial": "T-LIFE-2", "name": "T-LIFE-2", "port_type": "GigE", "cameras": 2, "baseline_mm": 120.0,
     "resolution": {"width": 320, "height": 256}, "scene": "plane",
     "capabilities": {"x1": True, "x2": True,
                      "capture_modes": ["Fast", "Normal", "Robust", "FixedLineScan"]}},
]}

# The reported recipe first, then the same with several threads capturing
# while the main thread reads every view it ever took.
RECIPE = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import PyOXL
    from PyOXL import X1, X1_CaptureOptions

    assert PyOXL.SystemInit()
    x = X1.Create(PyOXL.SystemFindDevice("T-LIFE-1"), PyOXL.CameraID_0)
    assert x.Open()
    o = X1_CaptureOptions()
    assert x.Capture(o)
    v = np.asarray(x.GetPointMap())
    first = v.copy()
    o.calc_normal = True
    assert x.Capture(o)
    n = np.asarray(x.GetPointMap().GetNormalDataPtr())
    assert np.array_equal(v, first, equal_nan=True), "the earlier view changed although nothing wrote it"
    o.calc_normal = False
    assert x.Capture(o)
    latest = np.asarray(x.GetPointMap())
    assert np.array_equal(v, latest, equal_nan=True), "the earlier view should show the newest points-only capture"
    assert np.isfinite(n).any()

    views = {}  # every view taken, by the address it reads

    def keep(view):
        # (A handle that a capture retired between IsValid and the view
        # gives an empty view, which reads no block.)
        if view.size:
            views.setdefault(view.__array_interface__["data"][0], []).append(view)

    keep(v)
    keep(n)
    units = [x, X1.Create(PyOXL.SystemFindDevice("T-LIFE-2"), PyOXL.CameraID_0)]
    assert units[1].Open()
    errors = []

    def capture(unit):
        opts = X1_CaptureOptions()
        for i in range(6):
            opts.calc_normal = i % 2 == 0
            if not unit.Capture(opts):
                errors.append(PyOXL.GetLastErrorMessage())

    threads = [threading.Thread(target=capture, args=(u,)) for u in units]
    for t in threads:
        t.start()
    total = 0.0
    while any(t.is_alive() for t in threads):
        for u in units:
            m = u.GetPointMap()
            if m.IsValid():
                keep(np.asarray(m))
                normals = m.GetNormalDataPtr()
                if normals.IsValid():
                    keep(np.asarray(normals))
        for kept in views.values():
            for view in kept[-2:]:
                total += float(np.nansum(view[::7, ::7]))
    for t in threads:
        t.join()
    assert not errors, errors
    for u in units:  # both result types of both units, once more
        for normals in (False, True):
            opts = X1_CaptureOptions()
            opts.calc_normal = normals
            assert u.Capture(opts)
            m = u.GetPointMap()
            keep(np.asarray(m))
            if normals:
                keep(np.asarray(m.GetNormalDataPtr()))
    for kept in views.values():
        for view in kept:
            total += float(np.nansum(view))
    # Two units, each with a points-only and a points-with-normals map: six blocks.
    print("read", sum(map(len, views.values())), "views of", len(views), "blocks", np.isfinite(total))
""")


@pytest.fixture
def small_devices(tmp_path):
    path = tmp_path / "devices.json"
    path.write_text(json.dumps(SMALL_DEVICES))
    return str(path)


def test_views_survive_captures_that_change_the_result_type(small_devices):
    env = dict(os.environ, OXL_DEVICE_FILE=small_devices, PYTHONPATH=os.path.dirname(PyOXL.__file__))
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", RECIPE], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr}"
    assert "of 6 blocks True" in done.stdout, done.stdout


@pytest.fixture
def started(small_devices, monkeypatch):
    monkeypatch.setenv("OXL_DEVICE_FILE", small_devices)
    assert PyOXL.SystemInit()
    yield
    PyOXL.SystemShutdown()


def test_validity_queries_leave_the_last_error_alone(started):
    x1 = PyOXL.X1.Create(PyOXL.SystemFindDevice("T-LIFE-1"), PyOXL.CameraID_0)
    assert x1.Open() and x1.Capture()
    stale = PyOXL.X1.Create(PyOXL.SystemFindDevice("T-LIFE-2"), PyOXL.CameraID_0)
    PyOXL.X1.Destroy(stale)
    ended = PyOXL.SystemFindDevice("T-LIFE-2")
    PyOXL.Device.Destroy(ended)
    objects = [PyOXL.SystemFindDevice("T-LIFE-1"), ended, x1, PyOXL.X1(), stale, x1.GetImage(), PyOXL.Image(),
               x1.GetPointMap(), PyOXL.PointMap(), x1.GetDepthMap(), x1.GetConfidenceMap()]
    for obj in objects:
        PyOXL.SystemFindDevice("NO-SUCH-SERIAL")  # fails: an empty device and the reason
        code, message = PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()
        assert code != 0 and "NO-SUCH-SERIAL" in message
        obj.IsValid()
        assert (PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()) == (code, message), type(obj).__name__
