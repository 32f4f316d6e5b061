"""Image: pixel views over library memory, the exact arguments that reach the
library, files read back by independent readers, and stale handles."""
import gc

import numpy as np
import pytest
from PIL import Image as PILImage

import PyOXL
from conftest import handle_of

W, H = 64, 48
NONE_TYPE = getattr(PyOXL.ImageTypeEnum, "None")


def pattern(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


@pytest.fixture
def created(oxl):
    """Images made by the test; destroyed afterwards."""
    images = []

    def make(image_type, width=W, height=H):
        image = PyOXL.ImageCreate(image_type, PyOXL.Size(width, height))
        assert image.IsValid()
        images.append(image)
        return image

    yield make
    for image in images:
        PyOXL.ImageDestroy(image)


@pytest.mark.parametrize(
    "image_type, shape, strides",
    [
        (PyOXL.ImageTypeEnum.Mono8, (H, W), (W, 1)),
        (PyOXL.ImageTypeEnum.BGR8, (H, W, 3), (3 * W, 3, 1)),
        (PyOXL.ImageTypeEnum.RGB8, (H, W, 3), (3 * W, 3, 1)),
    ],
)
def test_pixel_view_layout(created, image_type, shape, strides):
    image = created(image_type)
    view = memoryview(image)
    assert (view.format, view.itemsize, view.ndim) == ("B", 1, len(shape))
    assert view.shape == shape and view.strides == strides
    assert not view.readonly and view.c_contiguous
    assert view.nbytes == int(np.prod(shape))

    array = np.asarray(image)
    assert array.dtype == np.uint8 and array.shape == shape and array.flags.writeable
    # No copy: the array sits on the library's pixels, and every request
    # gives a fresh view of the same memory.
    assert array.ctypes.data == np.asarray(image).ctypes.data != 0
    assert not array.flags.owndata


def assert_empty_view(view):
    assert view.ndim == 0 and view.shape == () and view.strides == ()
    assert view.itemsize == 0 and view.format == "" and view.nbytes == 0


MONO8 = int(PyOXL.ImageTypeEnum.Mono8)
EMPTY_CASES = {
    # name: the library's answers for an image that has pixels at some address
    "zero width": ({"width": 0, "height": H}, MONO8),
    "zero height": ({"width": W, "height": 0}, MONO8),
    "negative height": ({"width": W, "height": -3}, MONO8),
    "type None": ({"width": W, "height": H}, 0),
    "unknown type": ({"width": W, "height": H}, 7),
}


@pytest.mark.parametrize("case", EMPTY_CASES)
def test_empty_view_for_no_pixels(oxl, case):
    size, image_type = EMPTY_CASES[case]
    backing = np.zeros(W * H * 3, np.uint8)
    oxl.script("Image::GetSize", result=size)
    oxl.script("Image::GetType", result=image_type)
    oxl.script("Image::GetDataPtr", result=backing.ctypes.data)
    view = memoryview(PyOXL.Image())
    assert_empty_view(view)
    # The data pointer is not asked for when there is nothing to show.
    assert "Image::GetDataPtr" not in oxl.calls()


@pytest.mark.parametrize(
    "image_type, to_rgb",
    [
        (PyOXL.ImageTypeEnum.Mono8, lambda a: a),
        (PyOXL.ImageTypeEnum.BGR8, lambda a: a[..., ::-1]),
        (PyOXL.ImageTypeEnum.RGB8, lambda a: a),
    ],
)
@pytest.mark.parametrize("extension", [".png", ".tif"])
def test_writes_through_view_reach_saved_file(created, tmp_path, image_type, to_rgb, extension):
    image = created(image_type)
    pixels = np.asarray(image)
    assert not pixels.any()  # created zeroed
    pixels[...] = pattern(pixels.shape, seed=int(image_type))
    path = tmp_path / f"written{extension}"
    assert image.SaveImage(str(path))

    with PILImage.open(path) as stored:
        assert stored.format == {".png": "PNG", ".tif": "TIFF"}[extension]
        on_disk = np.asarray(stored)
    np.testing.assert_array_equal(on_disk, to_rgb(pixels))

    # The library reads its own file back: greyscale as Mono8, colour as BGR8.
    loaded = PyOXL.Image.CreateFromFile(str(path))
    try:
        assert loaded.IsValid()
        expected_type = PyOXL.ImageTypeEnum.Mono8 if pixels.ndim == 2 else PyOXL.ImageTypeEnum.BGR8
        assert loaded.GetType() == expected_type
        expected = pixels if pixels.ndim == 2 else to_rgb(pixels)[..., ::-1]
        np.testing.assert_array_equal(np.asarray(loaded), expected)
    finally:
        PyOXL.Image.Destroy(loaded)


def test_reads_file_written_by_pillow(oxl, tmp_path):
    rgb = pattern((H, W, 3), seed=5)
    path = tmp_path / "pillow.png"
    PILImage.fromarray(rgb, "RGB").save(path)
    loaded = PyOXL.Image.CreateFromFile(str(path))
    try:
        size = loaded.GetSize()
        assert (size.width, size.height) == (W, H)
        np.testing.assert_array_equal(np.asarray(loaded), rgb[..., ::-1])
    finally:
        PyOXL.ImageDestroy(loaded)


@pytest.mark.parametrize("content", [b"", b"not an image at all", b"\x89PNG\r\n\x1a\n" + b"\0" * 40])
def test_unreadable_file_gives_invalid_image(oxl, tmp_path, content):
    path = tmp_path / "bad.png"
    path.write_bytes(content)
    loaded = PyOXL.Image.CreateFromFile(str(path))
    assert not loaded.IsValid()
    assert PyOXL.GetLastError() != 0 and PyOXL.GetLastErrorMessage()
    assert_empty_view(memoryview(loaded))


def test_second_object_with_same_handle_sees_same_pixels(oxl, created):
    image = created(PyOXL.ImageTypeEnum.Mono8)
    words = handle_of(oxl, image)
    oxl.script("Image::Clone", result=words)  # hands back the very same handle
    twin = image.Clone()
    assert handle_of(oxl, twin) == words

    np.asarray(image)[3, 4] = 201
    assert np.asarray(twin)[3, 4] == 201
    del image
    gc.collect()
    # Dropping a Python object releases nothing in the library.
    assert "Image::Destroy" not in oxl.calls()
    assert twin.IsValid() and np.asarray(twin)[3, 4] == 201


def test_create_passes_null_data_and_allocate(oxl, created):
    created(PyOXL.ImageTypeEnum.RGB8, 5, 7)
    assert oxl.journal("Image::Create") == [
        {"type": int(PyOXL.ImageTypeEnum.RGB8), "size": {"width": 5, "height": 7}, "data": False, "allocate": True}
    ]


@pytest.mark.parametrize(
    "destroy, no_reuse",
    [
        (lambda img: PyOXL.ImageDestroy(img), True),
        (lambda img: PyOXL.ImageDestroy(img, no_reuse=False), False),
        (lambda img: PyOXL.ImageDestroy(img, False), False),
        (lambda img: PyOXL.ImageDestroy(img=img, no_reuse=True), True),
        (lambda img: PyOXL.Image.Destroy(img), True),
    ],
)
def test_destroy_flag(oxl, destroy, no_reuse):
    image = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(4, 4))
    words = handle_of(oxl, image)
    destroy(image)
    assert oxl.journal("Image::Destroy") == [{"image": words, "no_reuse": no_reuse}]
    assert not image.IsValid()


def test_destroyed_handle_answers_invalid_without_crash(oxl, tmp_path):
    image = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.BGR8, PyOXL.Size(W, H))
    twin_words = handle_of(oxl, image)
    PyOXL.ImageDestroy(image)
    oxl.script("Image::Clone", result=twin_words)
    twin = PyOXL.Image().Clone()  # a second object holding the stale handle

    for stale in (image, twin):
        assert not stale.IsValid()
        size = stale.GetSize()
        assert (size.width, size.height) == (0, 0)
        assert stale.GetType() == NONE_TYPE
        assert_empty_view(memoryview(stale))
        assert not stale.SaveImage(str(tmp_path / "stale.png"))
        assert not stale.Clone().IsValid()
        PyOXL.Image.Destroy(stale)  # a second destroy is harmless
    assert not (tmp_path / "stale.png").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, None),
        lambda: PyOXL.ImageCreate(None, PyOXL.Size(2, 2)),
        lambda: PyOXL.ImageDestroy(None),
        lambda: PyOXL.ImageDestroy(img=None, no_reuse=True),
        lambda: PyOXL.Image.Destroy(None),
        lambda: PyOXL.ImageCreate(1, PyOXL.Size(2, 2)),
        lambda: PyOXL.Image().SaveImage(3),
    ],
)
def test_wrong_arguments_raise_type_error_without_library_call(oxl, call):
    with pytest.raises(TypeError):
        call()
    assert not [c for c in oxl.calls() if c.startswith("Image")]


def test_signature_texts():
    assert PyOXL.ImageCreate.__doc__.startswith(
        "ImageCreate(arg0: PyOXL.ImageTypeEnum, arg1: PyOXL.Size) -> OXL::Image"
    )
    assert PyOXL.ImageDestroy.__doc__ == (
        "ImageDestroy(img: OXL::Image, no_reuse: bool = True) -> None\n\nDestroy the image\n"
    )
    # Registered after the class: the Python name.
    assert "-> PyOXL.Image" in PyOXL.Image.Clone.__doc__
    assert "(arg0: PyOXL.Image) -> None" in PyOXL.Image.Destroy.__doc__


def test_type_queries_pass_the_library_answers(oxl):
    oxl.script("ImageType::ToString", result="scripted name")
    oxl.script("ImageType::ToString", result=None)
    oxl.script("ImageType::GetPixelSize", result=4000000000)
    assert PyOXL.ImageTypeToString(PyOXL.ImageTypeEnum.RGB8) == "scripted name"
    assert PyOXL.ImageTypeToString(PyOXL.ImageTypeEnum.BGR8) is None
    assert PyOXL.ImageTypeGetPixelSize(NONE_TYPE) == 4000000000
    assert oxl.journal("ImageType::ToString") == [{"type": 2}, {"type": 3}]
    assert oxl.journal("ImageType::GetPixelSize") == [{"type": 0}]

    oxl.script("ImageType::ToString", result={"hex": "ff00"})
    with pytest.raises(UnicodeDecodeError):
        PyOXL.ImageTypeToString(PyOXL.ImageTypeEnum.Mono8)
