"""The module as a whole: loading, exported symbols, registration order,
signature texts, the version and error queries, and the interpreter lock."""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

import PyOXL

MODULE_PATH = os.path.abspath(PyOXL.__file__)
MODULE_DIR = os.path.dirname(MODULE_PATH)

REGISTRATION_ORDER = [
    "GetVersion", "GetLastError", "GetLastErrorMessage", "Size", "ROI", "ROIRange", "CameraID", "PortType",
    "CameraTempSelector", "ProjectorColor", "BalanceSelector", "NetworkType", "NetworkDevice",
    "X1CustomTransformCoordinate", "X2CustomTransformCoordinate", "DeviceInfo", "Device",
    "SystemListDeviceTypeEnum", "PointMapUnitEnum", "SystemListDeviceTypeToString", "SystemListDevices",
    "ImageTypeEnum", "ProtectiveCoverStatus", "ImageTypeToString", "ImageTypeGetPixelSize", "ImageCreate",
    "ImageDestroy", "Image", "DepthMap", "ConfidenceMap", "CorrespondMap", "PointMapTypeEnum",
    "PointMapTypeToString", "PointMapCreate", "PointMapDestroy", "PointMap", "NormalData", "SystemInit",
    "SystemIsInited", "SystemShutdown", "SystemFindDevice", "X1_CaptureOptions", "X1_CustomTransformOptions",
    "SmoothnessLevel", "CaptureMode", "X1", "X2_CaptureOptions", "X2_CustomTransformOptions", "X2",
    "Compensator_FixedMarkers", "GetExternalCameraExtrinsicMatrix", "GetExternalCameraPointMap",
    "CodedCircleMarkerType", "CodedCircleMarker", "DetectCodedCircleMarker",
    "GetTwoCameraTransformByCodedCircleMarker", "TransformPointCloud", "TestAccuracy",
]
# Entries of this group of sources; the others come with the rest of the module.
OWN_ENTRIES = REGISTRATION_ORDER[:23] + ["PointMapTypeEnum", "SystemInit", "SystemIsInited", "SystemShutdown",
                                         "SystemFindDevice", "SmoothnessLevel", "CaptureMode"]


def run_python(executable, code, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "OXL_DEVICE_FILE")}
    env.update(env_extra or {})
    done = subprocess.run([executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} (binutils) is not installed")
    return path


# Loading ------------------------------------------------------------------

OTHER_PYTHONS = ["/root/.pyenv/versions/3.10.13/bin/python", "/root/.pyenv/versions/3.12.1/bin/python"]

LOAD_BY_PATH = """
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1] if len(sys.argv) > 1 else {path!r}
loader = importlib.machinery.ExtensionFileLoader("PyOXL", path)
module_spec = importlib.util.spec_from_file_location("PyOXL", path, loader=loader)
try:
    importlib.util.module_from_spec(module_spec)
    outcome = {{"error": None}}
except BaseException as e:
    outcome = {{"error": type(e).__name__, "message": str(e)}}
outcome["version"] = sys.version
outcome["loaded"] = "PyOXL" in sys.modules
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("python", OTHER_PYTHONS, ids=["3.10", "3.12"])
def test_other_interpreter_versions_are_refused(python):
    if not os.access(python, os.X_OK):
        pytest.skip(f"no interpreter at {python}")
    outcome = run_python(python, LOAD_BY_PATH.format(path=MODULE_PATH))
    assert outcome["error"] == "ImportError", outcome
    assert outcome["message"] == (
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
        f"incompatible: {outcome['version']}.")
    assert outcome["loaded"] is False


def test_loads_by_path_under_this_interpreter():
    outcome = run_python(sys.executable, LOAD_BY_PATH.format(path=MODULE_PATH))
    assert outcome["error"] is None, outcome


def test_only_the_entry_function_is_exported():
    listing = subprocess.run([tool("nm"), "-D", "--defined-only", MODULE_PATH], capture_output=True, text=True,
                             check=True).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert names == {"PyInit_PyOXL"}


def test_library_is_found_beside_the_module():
    dynamic = subprocess.run([tool("readelf"), "-d", MODULE_PATH], capture_output=True, text=True,
                             check=True).stdout
    paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
             if "(RUNPATH)" in line or "(RPATH)" in line]
    assert paths == ["$ORIGIN"]
    assert "[libOXL.so.1]" in dynamic


def test_import_neither_loads_numpy_nor_calls_the_library():
    code = (
        "import ctypes, json, os, sys\n"
        f"lib = ctypes.CDLL(os.path.join({MODULE_DIR!r}, 'libOXL.so.1'))\n"
        "lib.oxl_test_journal.restype = ctypes.c_char_p\n"
        "lib.oxl_test_enable(1)\n"
        "journal = lambda: [e['call'] for e in json.loads(lib.oxl_test_journal())]\n"
        "import PyOXL\n"
        "at_import = {'numpy': 'numpy' in sys.modules, 'calls': journal(),\n"
        "             'same library': os.path.dirname(PyOXL.__file__) == " f"{MODULE_DIR!r}" "}\n"
        "PyOXL.Size(3, 4); PyOXL.ROI(); PyOXL.CameraID(5); PyOXL.GetVersion(); PyOXL.SystemIsInited()\n"
        "print(json.dumps([at_import, 'numpy' in sys.modules, journal()]))\n")
    at_import, numpy_later, calls = run_python(sys.executable, code, {"PYTHONPATH": MODULE_DIR})
    assert at_import == {"numpy": False, "calls": [], "same library": True}
    assert numpy_later is False
    assert calls == ["GetVersion", "SystemIsInited"]  # the journal works: import called nothing


def test_version_and_errors_answer_before_system_init():
    code = (
        "import json, PyOXL\n"
        "print(json.dumps([PyOXL.GetVersion(), PyOXL.GetLastError(), PyOXL.GetLastErrorMessage(),\n"
        "                  PyOXL.SystemIsInited()]))\n")
    version, code_, message, inited = run_python(sys.executable, code, {"PYTHONPATH": MODULE_DIR})
    assert isinstance(version, str) and version
    assert (code_, message, inited) == (0, "", False)


MODULE_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "module")


def module_sources():
    return {name: open(os.path.join(MODULE_SOURCES, name), encoding="utf-8").read()
            for name in sorted(os.listdir(MODULE_SOURCES)) if name.endswith(".cpp")}


def test_every_source_sees_the_text_conversion_and_the_lock_guard():
    """The module's C-string conversion (which refuses embedded NULs) is a
    specialisation of pybind11's: every source must include it before its own
    code, or sources would disagree on the caster. And the lock is released
    only through the module's guard, which lets the thread's end at
    interpreter exit unwind through it (pybind11's own guard would abort)."""
    sources = module_sources()
    assert "PyOXL.cpp" in sources and "x1.cpp" in sources
    for name, text in sources.items():
        includes = re.findall(r'^#include [<"]([^>"]+)[>"]', text, re.M)
        own = [i for i, header in enumerate(includes) if header in ("registration.h", "helpers.h")]
        assert own, f"{name} includes neither registration.h nor helpers.h"
        code = re.sub(r"//[^\n]*", "", text)
        assert "gil_scoped_release" not in code, f"{name} releases the lock without the module's guard"


# Registration -------------------------------------------------------------

def test_registration_order():
    for name in OWN_ENTRIES:
        assert hasattr(PyOXL, name), name
    present = [n for n in REGISTRATION_ORDER if n in vars(PyOXL)]
    assert [n for n in vars(PyOXL) if n in REGISTRATION_ORDER] == present


def registered_entries():
    """The module's functions and classes in order (the enumeration members
    that it exports as well are neither)."""
    return [n for n, v in vars(PyOXL).items()
            if not n.startswith("__") and isinstance(v, (type, types.BuiltinFunctionType))]


def test_all_entries_registered_in_order():
    assert registered_entries() == REGISTRATION_ORDER


def test_module_has_no_docstring():
    assert PyOXL.__doc__ is None


@pytest.mark.parametrize("entry,path,text", [
    ("ImageCreate", ("ImageCreate",), "-> OXL::Image"),
    ("ImageDestroy", ("ImageDestroy",), "img: OXL::Image"),
    ("PointMapCreate", ("PointMapCreate",), "-> OXL::PointMap"),
    ("PointMapDestroy", ("PointMapDestroy",), "OXL::PointMap"),
    ("PointMap", ("PointMap", "GetNormalDataPtr"), "-> NormalData"),
    ("X1_CaptureOptions", ("X1_CaptureOptions", "smoothness", "fget"), "-> OXL::SmoothnessLevel"),
    ("X1_CaptureOptions", ("X1_CaptureOptions", "capture_mode", "fget"), "-> OXL::CaptureMode"),
    ("DeviceInfo", ("DeviceInfo", "support_capture_mode", "fget"), "-> OXL::CaptureMode"),
    ("DeviceInfo", ("DeviceInfo", "cameraid", "fget"), "-> PyOXL.CameraID"),
    ("Size", ("Size", "__init__"), "__init__(self: PyOXL.Size, arg0: int, arg1: int) -> None"),
])
def test_types_registered_later_show_their_library_names(entry, path, text):
    obj = PyOXL
    for name in path:
        obj = getattr(obj, name)
    assert text in obj.__doc__


@pytest.mark.parametrize("name,expected", [
    ("GetVersion", "GetVersion() -> str\n"),
    ("GetLastError", "GetLastError() -> int\n"),
    ("GetLastErrorMessage", "GetLastErrorMessage() -> str\n"),
])
def test_query_signatures(name, expected):
    assert getattr(PyOXL, name).__doc__ == expected


# Version and errors -------------------------------------------------------

@pytest.mark.parametrize("scripted,expected", [
    ("OXL test 9.9.9", "OXL test 9.9.9"),
    ("", ""),
    ("Version ü", "Version ü"),
    (None, None),
])
def test_version_text(oxl, scripted, expected):
    oxl.script("GetVersion", result=scripted)
    assert PyOXL.GetVersion() == expected
    assert oxl.calls() == ["GetVersion"]


@pytest.mark.parametrize("code", [0, -1, 42, -(2**31), 2**31 - 1])
def test_error_code_passes_through(oxl, code):
    oxl.script("GetLastError", result=code)
    assert PyOXL.GetLastError() == code


@pytest.mark.parametrize("scripted,expected", [("", ""), ("X1::Open: the unit is busy", "X1::Open: the unit is busy"),
                                               ("Gerät nicht gefunden", "Gerät nicht gefunden")])
def test_error_message_text(oxl, scripted, expected):
    oxl.script("GetLastErrorMessage", result=scripted)
    assert PyOXL.GetLastErrorMessage() == expected


def test_null_error_message_raises_runtime_error(oxl):
    oxl.script("GetLastErrorMessage", result=None)
    with pytest.raises(RuntimeError):
        PyOXL.GetLastErrorMessage()


@pytest.mark.parametrize("call", ["GetVersion", "GetLastErrorMessage"])
@pytest.mark.parametrize("raw", ["ff", "4f4b c3", "e282"])
def test_invalid_utf8_text_raises(oxl, call, raw):
    oxl.script(call, result={"hex": raw})
    with pytest.raises(UnicodeDecodeError):
        getattr(PyOXL, call)()


@pytest.mark.parametrize("call", [PyOXL.GetVersion, PyOXL.GetLastError, PyOXL.GetLastErrorMessage])
def test_queries_take_no_arguments(oxl, call):
    with pytest.raises(TypeError):
        call(1)
    assert oxl.calls() == []


def test_one_threads_failure_leaves_another_threads_last_error_alone():
    """The last error belongs to the thread whose call failed."""
    def fail_here():  # an image of no size
        assert not PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(-1, 3)).IsValid()
        return PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()

    def fail_there():  # a unit that was never created
        assert PyOXL.X1().Open() is False
        return PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()

    mine = fail_here()
    worker_failed, main_failed_again = threading.Event(), threading.Event()
    seen = {}

    def worker():
        try:
            seen["before"] = (PyOXL.GetLastError(), PyOXL.GetLastErrorMessage())  # nothing failed here yet
            seen["own"] = fail_there()
            worker_failed.set()
            assert main_failed_again.wait(10)
            seen["after"] = (PyOXL.GetLastError(), PyOXL.GetLastErrorMessage())
        except BaseException as e:  # noqa: B036  (reported by the test's thread)
            seen["error"] = e
            worker_failed.set()

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    assert worker_failed.wait(10)
    assert "error" not in seen, seen.get("error")
    assert (PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()) == mine
    fail_here()
    main_failed_again.set()
    thread.join(10)
    if "error" in seen:
        raise seen["error"]
    assert seen["before"] == (0, "")
    assert seen["own"][0] != 0 and seen["own"] != mine
    assert seen["after"] == seen["own"]


# The interpreter lock -----------------------------------------------------

def _device(oxl):
    oxl.script("SystemFindDevice", result=[1, 1])
    return PyOXL.SystemFindDevice("x")


BLOCKING_CALLS = [
    ("GetVersion", {"result": "v"}, lambda oxl: PyOXL.GetVersion),
    ("GetLastErrorMessage", {"result": "m"}, lambda oxl: PyOXL.GetLastErrorMessage),
    ("SystemListDevices", {"result": 0}, lambda oxl: lambda: PyOXL.SystemListDevices(PyOXL.All)),
    ("SystemFindDevice", {"result": [1, 1]}, lambda oxl: lambda: PyOXL.SystemFindDevice("x")),
    ("SystemInit", {"result": True}, lambda oxl: PyOXL.SystemInit),
    ("Device::GetDeviceInfo", {"result": True}, lambda oxl: _device(oxl).GetDeviceInfo),
    ("Device::GetNetworkConfig", {"result": 0},
     lambda oxl: (lambda d: lambda: d.GetNetworkConfig(PyOXL.NetworkDevice_LightMachine))(_device(oxl))),
    ("Device::SetNetworkConfig", {"result": 0},
     lambda oxl: (lambda d: lambda: d.SetNetworkConfig(PyOXL.NetworkDevice_LightMachine, PyOXL.NetworkType_DHCP,
                                                       None, None, None))(_device(oxl))),
]


@pytest.mark.parametrize("call,script,make", BLOCKING_CALLS, ids=[c[0] for c in BLOCKING_CALLS])
def test_blocking_library_call_lets_other_threads_run(oxl, call, script, make):
    """While the library blocks, a second thread keeps counting. The switch
    interval is made so long that the interpreter never takes the lock away
    from this thread: the counter can only move while the binding has
    released it."""
    invoke = make(oxl)
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def count():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # hands the lock back at once

    interval = sys.getswitchinterval()
    worker = threading.Thread(target=count, daemon=True)
    sys.setswitchinterval(100.0)
    try:
        worker.start()
        assert started.wait(10)
        progressed = False
        for _ in range(5):  # each try blocks 100 ms; one is plenty when the lock is released
            oxl.script(call, delay_ms=100, **script)
            before = counter[0]
            invoke()
            if counter[0] > before:
                progressed = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        worker.join(10)
    assert progressed
