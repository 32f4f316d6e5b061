"""Shared fixtures: the library's test interface, reached through ctypes on
the very libOXL.so.1 that the PyOXL module loaded (the one beside it)."""
import ctypes
import json
import os
import sys
import threading
import time

import pytest

import PyOXL


def _library_path():
    return os.path.join(os.path.dirname(os.path.abspath(PyOXL.__file__)), "libOXL.so.1")


class TestInterface:
    """Call journal and scripted results of the virtual camera library."""

    def __init__(self, path):
        # Same path as the module's dependency: dlopen hands back the loaded library.
        self.lib = ctypes.CDLL(path)
        self.lib.oxl_test_enable.argtypes = [ctypes.c_int]
        self.lib.oxl_test_journal.restype = ctypes.c_char_p
        self.lib.oxl_test_script.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.oxl_test_script.restype = ctypes.c_int
        self.lib.oxl_test_error.restype = ctypes.c_char_p
        self.lib.oxl_test_registry_capacity.argtypes = [ctypes.c_char_p, ctypes.c_uint]
        self.lib.oxl_test_registry_next_generation.argtypes = [ctypes.c_char_p, ctypes.c_uint]
        self.lib.oxl_test_registry_live.argtypes = [ctypes.c_char_p]
        self.lib.oxl_test_registry_live.restype = ctypes.c_longlong

    def reset(self):
        """Clears journal, scripts and registry settings and turns recording on."""
        self.lib.oxl_test_reset()
        self.lib.oxl_test_registry_defaults()

    def disable(self):
        self.lib.oxl_test_enable(0)

    def journal(self, call=None):
        """All entries [{"call": ..., "args": {...}}], or the args of those named `call`."""
        entries = json.loads(self.lib.oxl_test_journal().decode())
        if call is None:
            return entries
        return [e["args"] for e in entries if e["call"] == call]

    def calls(self):
        return [e["call"] for e in self.journal()]

    def script(self, call, **spec):
        """Queues a script for `call`: times=, delay_ms=, out=, and result=
        (the "return" value: use result=None for a null pointer)."""
        if "result" in spec:
            spec["return"] = spec.pop("result")
        rc = self.lib.oxl_test_script(call.encode(), json.dumps(spec).encode())
        if rc != 0:
            raise ValueError(self.lib.oxl_test_error().decode())


    def registry_capacity(self, kind, capacity):
        """At most `capacity` live objects of `kind` ("Image", "X1", ...); 0: no test limit."""
        if self.lib.oxl_test_registry_capacity(kind.encode(), capacity) != 0:
            raise ValueError(f"no registry of kind {kind!r}")

    def registry_next_generation(self, kind, generation):
        """The next object of `kind` gets a slot of this generation."""
        if self.lib.oxl_test_registry_next_generation(kind.encode(), generation) != 0:
            raise ValueError(f"no registry of kind {kind!r}")

    def registry_live(self, kind):
        """How many objects of `kind` are alive in the library."""
        live = self.lib.oxl_test_registry_live(kind.encode())
        if live < 0:
            raise ValueError(f"no registry of kind {kind!r}")
        return live


def handle_of(oxl, obj):
    """The [slot, generation] words that a handle object (Image, PointMap,
    Device, X1, ...) hands the library, read from the journal of its IsValid
    (scripted, so that the query does no work)."""
    call = f"{type(obj).__name__}::IsValid"
    before = len(oxl.journal(call))
    oxl.script(call, result=True)
    obj.IsValid()
    (words,) = oxl.journal(call)[before].values()
    return words


def lock_released_during(oxl, entry, call, delay_ms=250, timeout=10.0, **script):
    """Runs `call()` in a worker thread while the library entry `entry` is
    delayed by `delay_ms` (with `script` as further script fields). Returns
    True when this thread ran Python while the call was inside the library
    (the binding released the interpreter lock), False when it could run only
    once the call had returned. A long switch interval keeps the lock with the
    thread that holds it until that thread blocks. The worker's exception is
    raised here; a call that never reaches the library fails the test after
    `timeout` seconds instead of hanging it."""
    oxl.script(entry, delay_ms=delay_ms, **script)
    before = len(oxl.journal(entry))
    finished = threading.Event()
    failures = []

    def work():
        try:
            call()
        except BaseException as e:  # noqa: B036  (re-raised in the test's thread)
            failures.append(e)
        finally:
            finished.set()

    interval = sys.getswitchinterval()
    worker = threading.Thread(target=work, daemon=True)
    sys.setswitchinterval(30.0)
    try:
        worker.start()
        deadline = time.monotonic() + timeout
        while len(oxl.journal(entry)) == before and not finished.is_set() and time.monotonic() < deadline:
            time.sleep(0.001)
        entered = len(oxl.journal(entry)) > before
        seen_inside = entered and not finished.is_set()
        returned = finished.wait(timeout)
    finally:
        sys.setswitchinterval(interval)
    worker.join(timeout)
    if failures:
        raise failures[0]
    assert returned, f"the call of {entry} did not return within {timeout} s"
    assert entered, f"the call never reached {entry}"
    return seen_inside


@pytest.fixture(scope="session")
def _test_interface():
    return TestInterface(_library_path())


@pytest.fixture
def oxl(_test_interface):
    """The test interface, reset before and after the test."""
    _test_interface.reset()
    yield _test_interface
    _test_interface.reset()
    _test_interface.disable()
