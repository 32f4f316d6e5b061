"""DepthMap, ConfidenceMap and CorrespondMap: views over library memory, maps
handed out by a device, the depth file, stale handles and the interpreter
lock of each member."""
import ctypes
import gc

import numpy as np
import pytest
import tifffile
from PIL import Image as PILImage

import PyOXL
from conftest import lock_released_during

W, H = 4, 2

# class, kind for the test-interface maker, values per pixel, device getter
MAPS = {
    "depth": (PyOXL.DepthMap, 0, 1, ("X1", "GetDepthMap")),
    "confidence": (PyOXL.ConfidenceMap, 1, 1, ("X1", "GetConfidenceMap")),
    "correspond": (PyOXL.CorrespondMap, 2, 2, ("X2", "GetCorrespondMap")),
}


def expected_layout(channels, width=W, height=H):
    if channels == 1:
        return (height, width), (8 * width, 8)
    return (height, width, 2), (16 * width, 16, 8)


def values_for(channels, width=W, height=H, seed=0):
    shape = expected_layout(channels, width, height)[0]
    return np.random.default_rng(seed).uniform(-100.0, 1000.0, size=shape)


@pytest.fixture
def maker(oxl):
    """Makes real library maps through the test interface; removes them after."""
    lib = oxl.lib
    lib.oxl_test_make_value_map.argtypes = [
        ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
        ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
    lib.oxl_test_remove_value_map.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    lib.oxl_test_data_error.restype = ctypes.c_char_p
    made = []

    def make(kind, values):
        height, width = values.shape[:2]
        values = np.ascontiguousarray(values, dtype=np.float64)
        slot, generation = ctypes.c_uint(), ctypes.c_uint()
        rc = lib.oxl_test_make_value_map(kind, width, height, values.ctypes.data,
                                         ctypes.byref(slot), ctypes.byref(generation))
        assert rc == 0, lib.oxl_test_data_error()
        made.append((kind, slot.value, generation.value))
        return [slot.value, generation.value]

    def remove(kind, words):
        lib.oxl_test_remove_value_map(kind, *words)

    make.remove = remove
    yield make
    for kind, slot, generation in made:
        lib.oxl_test_remove_value_map(kind, slot, generation)


def from_device(oxl, name, words):
    """The map that a device getter hands out, the getter scripted to return `words`."""
    device_class, getter = MAPS[name][3]
    oxl.script(f"{device_class}::{getter}", result=words)
    return getattr(getattr(PyOXL, device_class)(), getter)()


@pytest.mark.parametrize("name", MAPS)
def test_map_from_device_shows_library_values(oxl, maker, name):
    cls, kind, channels, _ = MAPS[name]
    values = values_for(channels, seed=kind)
    words = maker(kind, values)
    value_map = from_device(oxl, name, words)
    assert isinstance(value_map, cls)
    assert value_map.IsValid()
    size = value_map.GetSize()
    assert (size.width, size.height) == (W, H)
    assert oxl.journal(f"{cls.__name__}::IsValid")[-1] == {"map": words}

    array = np.asarray(value_map)
    assert array.strides == expected_layout(channels)[1]
    np.testing.assert_array_equal(array, values)

    # A second object with the same handle sees the same memory, and a view
    # keeps its exporter alive once the first object is gone.
    twin = from_device(oxl, name, words)
    array[0, 0] = 42.0
    view = memoryview(twin)
    del twin, value_map
    gc.collect()
    assert isinstance(view.obj, cls) and view.obj.IsValid()
    assert np.asarray(view)[0, 0].flat[0] == 42.0

    # Once the library lets go of the map, every object answers invalid.
    maker.remove(kind, words)
    stale = view.obj
    del view
    assert not stale.IsValid()
    assert np.asarray(stale).size == 0


def test_depth_written_through_view_reaches_saved_files(oxl, maker, tmp_path):
    words = maker(0, np.zeros((H, W)))
    depth = from_device(oxl, "depth", words)
    array = np.asarray(depth)
    array[...] = [[100.25, 200.5, np.nan, 1.0], [65535.4, 70000.0, -3.0, 0.5]]

    tiff = tmp_path / "depth.tiff"
    assert depth.SaveDepthMap(str(tiff), False)
    on_disk = tifffile.imread(tiff)
    assert on_disk.dtype == np.float32 and on_disk.shape == (H, W)
    np.testing.assert_array_equal(on_disk, array.astype(np.float32))

    png = tmp_path / "depth.png"
    assert depth.SaveDepthMap(str(png), True)
    with PILImage.open(png) as image:
        assert image.size == (W, H)
        stored = np.asarray(image).astype(np.int64)
    # Whole millimetres, rounded; 0 where invalid or beyond 16 bits.
    np.testing.assert_array_equal(stored, [[100, 201, 0, 1], [65535, 0, 0, 1]])
    assert oxl.journal("DepthMap::SaveDepthMap") == [
        {"map": words, "path": str(tiff), "as_png16": False},
        {"map": words, "path": str(png), "as_png16": True},
    ]


def test_save_depth_reports_failure(oxl, tmp_path):
    assert PyOXL.DepthMap().SaveDepthMap(str(tmp_path / "none.tiff"), False) is False
    assert PyOXL.GetLastError() != 0
    oxl.script("DepthMap::SaveDepthMap", result=True)
    assert PyOXL.DepthMap().SaveDepthMap(None, True) is True
    assert oxl.journal("DepthMap::SaveDepthMap")[-1] == {"map": [0, 0], "path": None, "as_png16": True}


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyOXL.DepthMap().SaveDepthMap("x.tiff"),
        lambda: PyOXL.DepthMap().SaveDepthMap(1, False),
        lambda: PyOXL.DepthMap(PyOXL.Size(1, 1)),
        lambda: PyOXL.CorrespondMap().GetSize(1),
    ],
)
def test_wrong_arguments_raise_type_error(oxl, call):
    with pytest.raises(TypeError):
        call()
    assert oxl.calls() == []


LOCK_CASES = [
    # (class, what is called, journal name, whether the lock is released)
    (PyOXL.DepthMap, lambda m: m.IsValid(), "DepthMap::IsValid", True),
    (PyOXL.DepthMap, lambda m: m.GetSize(), "DepthMap::GetSize", True),
    (PyOXL.DepthMap, lambda m: m.SaveDepthMap("never.tiff", False), "DepthMap::SaveDepthMap", True),
    (PyOXL.DepthMap, memoryview, "DepthMap::GetDataPtr", False),
    (PyOXL.ConfidenceMap, lambda m: m.IsValid(), "ConfidenceMap::IsValid", False),
    (PyOXL.ConfidenceMap, lambda m: m.GetSize(), "ConfidenceMap::GetSize", False),
    (PyOXL.ConfidenceMap, memoryview, "ConfidenceMap::GetDataPtr", False),
    (PyOXL.CorrespondMap, lambda m: m.IsValid(), "CorrespondMap::IsValid", False),
    (PyOXL.CorrespondMap, lambda m: m.GetSize(), "CorrespondMap::GetSize", False),
    (PyOXL.CorrespondMap, memoryview, "CorrespondMap::GetDataPtr", False),
]


@pytest.mark.parametrize("cls, member, entry, released", LOCK_CASES, ids=[c[2] for c in LOCK_CASES])
def test_interpreter_lock_around_library_calls(oxl, cls, member, entry, released):
    """While a library call is delayed, can this (main) thread run Python?"""
    value_map = cls()
    assert lock_released_during(oxl, entry, lambda: member(value_map)) == released
