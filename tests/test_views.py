"""The buffer views of every exporter (images, point maps, normals, depth,
confidence and correspondence maps) over scripted library memory: layout,
writes through the view, the views without data (default objects, null
pointers, sizes of no pixels) and the exporter kept alive by its view. One
table keyed by exporter; the behaviour of each class beyond its view is in
its own test file."""
import gc
from typing import Callable, NamedTuple

import numpy as np
import pytest

import PyOXL

W, H = 5, 3


class Exporter(NamedTuple):
    make: Callable[[], object]   # a new object; the scripts below answer its library calls
    size_call: str               # the entry that gives the size
    data_call: str               # the entry that gives the data pointer
    other_scripts: dict          # further scripted answers the view needs (the image type)
    dtype: type
    channels: int                # values per pixel; 0 for a two-dimensional view
    default: Callable[[], object]  # an object that holds no library data


def image_exporter(image_type, channels):
    return Exporter(PyOXL.Image, "Image::GetSize", "Image::GetDataPtr", {"Image::GetType": int(image_type)},
                    np.uint8, channels, PyOXL.Image)


EXPORTERS = {
    "Image Mono8": image_exporter(PyOXL.ImageTypeEnum.Mono8, 0),
    "Image BGR8": image_exporter(PyOXL.ImageTypeEnum.BGR8, 3),
    "Image RGB8": image_exporter(PyOXL.ImageTypeEnum.RGB8, 3),
    "PointMap": Exporter(PyOXL.PointMap, "PointMap::GetSize", "PointMap::GetPointDataPtr", {}, np.float64, 3,
                         PyOXL.PointMap),
    # A snapshot of the map's normals pointer and size, taken by GetNormalDataPtr.
    "NormalData": Exporter(lambda: PyOXL.PointMap().GetNormalDataPtr(), "PointMap::GetSize",
                           "PointMap::GetNormalDataPtr", {}, np.float64, 3, PyOXL.NormalData),
    "DepthMap": Exporter(PyOXL.DepthMap, "DepthMap::GetSize", "DepthMap::GetDataPtr", {}, np.float64, 0,
                         PyOXL.DepthMap),
    "ConfidenceMap": Exporter(PyOXL.ConfidenceMap, "ConfidenceMap::GetSize", "ConfidenceMap::GetDataPtr", {},
                              np.float64, 0, PyOXL.ConfidenceMap),
    "CorrespondMap": Exporter(PyOXL.CorrespondMap, "CorrespondMap::GetSize", "CorrespondMap::GetDataPtr", {},
                              np.float64, 2, PyOXL.CorrespondMap),
}


def is_image(exporter):
    return exporter.make is PyOXL.Image


def shape_of(exporter, width=W, height=H):
    return (height, width) + ((exporter.channels,) if exporter.channels else ())


def script_view(oxl, exporter, size, pointer):
    for call, result in exporter.other_scripts.items():
        oxl.script(call, result=result, times=-1)
    oxl.script(exporter.size_call, result=size, times=-1)
    oxl.script(exporter.data_call, result=pointer, times=-1)


def assert_no_data(exporter, view, layout_known=True):
    """A view that shows nothing and points nowhere useful: for an image
    without a known layout the empty view (no format, no dimensions); else
    the exporter's format and number of dimensions with no element."""
    assert view.nbytes == 0
    if is_image(exporter) and not layout_known:
        assert (view.format, view.itemsize, view.ndim, view.shape, view.strides) == ("", 0, 0, (), ())
    else:
        expected = np.dtype(exporter.dtype)
        assert (view.format, view.itemsize) == (expected.char, expected.itemsize)
        assert view.ndim == len(shape_of(exporter)) and 0 in view.shape
        assert np.asarray(view).size == 0


@pytest.fixture(params=EXPORTERS)
def exporter(request):
    return EXPORTERS[request.param]


def test_object_without_data_exports_no_elements(oxl, exporter):
    obj = exporter.default()
    assert not obj.IsValid()
    size = obj.GetSize()
    assert (size.width, size.height) == (0, 0)
    assert_no_data(exporter, memoryview(obj), layout_known=False)


def test_view_over_library_memory(oxl, exporter):
    """The view is worked out at each request from the library's size and
    pointer: it shows the memory at that pointer, packed, writable, no copy."""
    backing = np.random.default_rng(1).integers(0, 200, size=shape_of(exporter)).astype(exporter.dtype)
    script_view(oxl, exporter, {"width": W, "height": H}, backing.ctypes.data)
    obj = exporter.make()

    view = memoryview(obj)
    assert (view.format, view.itemsize) == (backing.dtype.char, backing.itemsize)
    assert view.shape == backing.shape and view.strides == backing.strides
    assert not view.readonly and view.c_contiguous

    array = np.asarray(obj)
    assert array.ctypes.data == backing.ctypes.data and not array.flags.owndata
    np.testing.assert_array_equal(array, backing)
    array[2, 4] = 77
    assert (backing[2, 4] == 77).all()
    assert np.asarray(obj).ctypes.data == backing.ctypes.data  # a fresh view of the same memory


@pytest.mark.parametrize("size", [{"width": W, "height": H}, {"width": 1, "height": 1}])
def test_no_view_of_a_size_over_a_null_pointer(oxl, exporter, size):
    script_view(oxl, exporter, size, None)
    view = memoryview(exporter.make())
    assert_no_data(exporter, view)
    assert view.shape == tuple(0 for _ in shape_of(exporter))


@pytest.mark.parametrize("size", [
    {"width": 0, "height": H}, {"width": W, "height": 0}, {"width": W, "height": -3}, {"width": -1, "height": -1},
    {"width": -(2**31), "height": 2**31 - 1},
])
def test_size_of_no_pixels_gives_no_elements(oxl, exporter, size):
    backing = np.zeros(shape_of(exporter), exporter.dtype)
    script_view(oxl, exporter, size, backing.ctypes.data)
    assert_no_data(exporter, memoryview(exporter.make()), layout_known=False)


def test_view_keeps_its_exporter_alive(oxl, exporter):
    backing = np.arange(np.prod(shape_of(exporter))).reshape(shape_of(exporter)).astype(exporter.dtype)
    script_view(oxl, exporter, {"width": W, "height": H}, backing.ctypes.data)
    obj = exporter.make()
    cls = type(obj)
    view = memoryview(obj)
    del obj
    gc.collect()
    assert type(view.obj) is cls
    np.testing.assert_array_equal(np.asarray(view), backing)
    view.release()
