"""Call tracing: OXL_LOG set when the library loads (a fresh interpreter for
each case) logs every library call as one JSON line."""
import json
import os
import subprocess
import sys

import pytest

import PyOXL

MODULE_DIR = os.path.dirname(os.path.abspath(PyOXL.__file__))

CALLS = """
import json, PyOXL as oxl
assert oxl.SystemInit()
device = oxl.SystemFindDevice("OXLV-U-0001")
x1 = oxl.X1.Create(device)
assert x1.IsValid() and x1.Open()
assert not oxl.X1().Open()
print(json.dumps({"code": oxl.GetLastError(), "message": oxl.GetLastErrorMessage()}))
x1.Close()
oxl.X1.Destroy(x1)
oxl.SystemShutdown()
"""


def run_calls(oxl_log):
    env = {k: v for k, v in os.environ.items() if k not in ("OXL_LOG", "OXL_DEVICE_FILE", "PYTHONHOME")}
    env["PYTHONPATH"] = MODULE_DIR
    if oxl_log is not None:
        env["OXL_LOG"] = oxl_log
    done = subprocess.run([sys.executable, "-c", CALLS], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def parse_lines(text):
    lines = [json.loads(line) for line in text.splitlines()]
    assert all(isinstance(line, dict) for line in lines)
    return lines


@pytest.mark.parametrize("target", ["file", "stderr"])
def test_each_call_is_logged_with_arguments_result_error_and_duration(tmp_path, target):
    path = tmp_path / "calls.log"
    failure, stderr = run_calls(str(path) if target == "file" else "stderr")
    lines = parse_lines(path.read_text(encoding="utf-8") if target == "file" else stderr)
    calls = [line["call"] for line in lines]
    for call in ["SystemInit", "SystemFindDevice", "X1::Create", "X1::IsValid", "X1::Open", "X1::Close",
                 "X1::Destroy", "SystemShutdown"]:
        assert call in calls
    by_call = {}
    for line in lines:
        by_call.setdefault(line["call"], []).append(line)
    find = by_call["SystemFindDevice"][0]
    assert find["args"] == {"serial": "OXLV-U-0001"}
    create = by_call["X1::Create"][0]
    assert create["args"]["device"] == find["result"]
    assert create["duration_ms"] > 0
    opened, failed = by_call["X1::Open"]
    assert opened["result"] is True and "error" not in opened
    assert failed["args"] == {"unit": [0, 0]} and failed["result"] is False
    assert failed["error"] == failure
    for line in lines:
        assert isinstance(line["thread"], int) and isinstance(line["time"], str)
        if line["call"] not in ("GetLastError", "GetLastErrorMessage"):
            assert line["duration_ms"] >= 0


def test_nothing_is_logged_when_unset(tmp_path):
    _, stderr = run_calls(None)
    assert stderr == ""
    _, stderr = run_calls("")
    assert stderr == ""


def test_an_unwritable_path_warns_once_and_the_library_works(tmp_path):
    bad = tmp_path / "missing-folder" / "calls.log"
    failure, stderr = run_calls(str(bad))
    assert failure["code"] == -2  # the calls ran as usual
    assert stderr.count("\n") == 1 and "OXL_LOG" in stderr and str(bad) in stderr
    assert not bad.exists()
