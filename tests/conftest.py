"""Shared fixtures: the library's test interface, reached through ctypes on
the very libOXL.so.1 that the PyOXL module loaded (the one beside it)."""
import ctypes
import json
import os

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

    def reset(self):
        """Clears journal and scripts and turns recording on."""
        self.lib.oxl_test_reset()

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
