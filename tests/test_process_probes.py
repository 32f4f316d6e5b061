"""Probes that once crashed, aborted or hung the process, each run in a fresh
interpreter so that a crash or a hang fails its test (with a time limit)
instead of ending the test run: the exit of the interpreter while a daemon
thread is inside a binding, deeply nested settings, a view read after its
unit's result changed type, and reads of files that are no regular files."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = bool(os.environ.get("OXL_SANITIZED_RUN"))
# The abort at exit hit every run when it was there; a few runs per case suffice.
EXIT_RUNS = 2 if SANITIZED else 4
TIME_LIMIT = 240 if SANITIZED else 60
# A read that does not end at once is a hang (what blocks waits forever).
READ_TIME_LIMIT = 60 if SANITIZED else 15

PRELUDE = """
import json, os, sys, threading, time
import PyOXL
USB_SERIAL = "OXLV-U-0001"

def opened_unit():
    assert PyOXL.SystemInit()
    unit = PyOXL.X1.Create(PyOXL.SystemFindDevice(USB_SERIAL), PyOXL.CameraID_Left)
    assert unit.Open(), PyOXL.GetLastErrorMessage()
    return unit

def reason():
    code, message = PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()  # raises if not UTF-8
    return {"code": code, "message": message}
"""


def run_probe(code, *args, time_limit=TIME_LIMIT):
    """Runs the probe in a fresh interpreter; returns what it printed last
    (JSON). Fails on a crash, an abort, a non-zero exit or a hang."""
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=True, timeout=time_limit)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the probe hung (no end within {time_limit} s); output: {e.stdout!r} {e.stderr!r}")
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr[-3000:]}"
    assert "terminate called" not in done.stderr, done.stderr
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


# Interpreter exit with a daemon thread inside a binding -------------------

DAEMON_LOOPS = {
    # the call guard of every binding
    "GetLastError": ("", "PyOXL.GetLastError()"),
    # a binding that releases the lock for part of its body
    "GetLastErrorMessage": ("", "PyOXL.GetLastErrorMessage()"),
    "image lifecycle": ("",
                        "PyOXL.ImageDestroy(PyOXL.ImageCreate(PyOXL.ImageTypeEnum.BGR8, PyOXL.Size(64, 48)))"),
    # a long library call
    "Capture": ("unit = opened_unit(); options = PyOXL.X1_CaptureOptions(); options.roi = PyOXL.ROI(0, 0, 64, 64)",
                "unit.Capture(options)"),
}


@pytest.mark.parametrize("case", DAEMON_LOOPS)
def test_interpreter_exits_cleanly_while_a_daemon_thread_is_in_a_binding(case):
    setup, call = DAEMON_LOOPS[case]
    code = f"""
{setup}
inside = threading.Event()
def spin():
    while True:
        {call}
        inside.set()
threading.Thread(target=spin, daemon=True).start()
assert inside.wait(60)
time.sleep(0.01)
print(json.dumps("exiting"))
"""
    for _ in range(EXIT_RUNS):
        assert run_probe(code) == "exiting"


# Readers ------------------------------------------------------------------

def test_deeply_nested_settings_file_is_refused_with_a_reason(tmp_path):
    path = tmp_path / "nested.json"
    path.write_text('{"version": ' + "[" * 100_000 + "]" * 100_000 + "}")
    outcome = run_probe("""
    unit = opened_unit()
    loaded = unit.LoadSettingFromFile(sys.argv[1])
    print(json.dumps({"loaded": loaded, **reason()}))
    """, path)
    assert outcome["loaded"] is False and outcome["code"] != 0 and outcome["message"]
    assert len(outcome["message"]) < 10_000  # the reason never embeds the whole value


@pytest.mark.parametrize("target", ["/dev/zero", "fifo"])
@pytest.mark.parametrize("reader", [
    "PyOXL.Image.CreateFromFile(path).IsValid()",
    "PyOXL.PointMap.CreateFromFile(path, PyOXL.Size(4, 3), PyOXL.Millimeter).IsValid()",
    "opened_unit().LoadSettingFromFile(path)",
], ids=["image", "point map", "settings"])
def test_reading_what_is_no_regular_file_fails_at_once(tmp_path, target, reader):
    if target == "fifo":
        path = tmp_path / "fifo.png"
        os.mkfifo(path)  # nobody writes: a reader that opens it blocks
    else:
        path = target
    outcome = run_probe(f"""
    path = sys.argv[1]
    result = {reader}
    print(json.dumps({{"result": result, **reason()}}))
    """, path, time_limit=READ_TIME_LIMIT)
    assert outcome["result"] is False and outcome["code"] != 0 and outcome["message"]


# Views --------------------------------------------------------------------

def test_point_view_survives_a_capture_that_changes_the_map_type():
    outcome = run_probe("""
    import numpy as np
    unit = opened_unit()
    options = PyOXL.X1_CaptureOptions()
    options.calc_normal = False
    assert unit.Capture(options), PyOXL.GetLastErrorMessage()
    points = np.asarray(unit.GetPointMap())
    before = np.array(points)
    options.calc_normal = True
    assert unit.Capture(options), PyOXL.GetLastErrorMessage()
    # Reading the earlier view must not touch freed memory.
    print(json.dumps({"shape": list(points.shape), "finite": int(np.isfinite(points).sum()),
                      "finite before": int(np.isfinite(before).sum())}))
    """)
    assert outcome["shape"][2] == 3 and outcome["finite before"] > 0
