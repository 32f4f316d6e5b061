"""Files through the module: settings files keep enumerations by name and
read older integer files, nothing is lost when a save fails, only regular
files are read or replaced, image loads say what they cannot read, and every
failure reason decodes."""

import json
import os
import resource
import signal
import stat

import numpy as np
import pytest

import PyOXL
from PyOXL import X1, X1_CaptureOptions

USB_SERIAL = "OXLV-U-0001"


@pytest.fixture
def unit():
    assert PyOXL.SystemInit()
    device = PyOXL.SystemFindDevice(USB_SERIAL)
    assert device.IsValid(), PyOXL.GetLastErrorMessage()
    x1 = X1.Create(device, PyOXL.CameraID_Left)
    assert x1.IsValid(), PyOXL.GetLastErrorMessage()
    yield x1
    X1.Destroy(x1)
    PyOXL.SystemShutdown()


class file_size_limit:
    """Writes beyond `limit` bytes fail (EFBIG) while active, as on a full disk."""

    def __init__(self, limit):
        self.limit = limit

    def __enter__(self):
        self.handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        self.old = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self.old[1]))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_FSIZE, self.old)
        signal.signal(signal.SIGXFSZ, self.handler)


def refused(expected_code):
    """The last failure: its code as expected, its reason a decodable text."""
    assert PyOXL.GetLastError() == expected_code
    message = PyOXL.GetLastErrorMessage()  # raises UnicodeDecodeError if not UTF-8
    assert message
    return message


class TestSettingsFiles:
    def test_enumerations_are_written_by_name_and_integers_still_read(self, unit, tmp_path):
        o = X1_CaptureOptions()
        o.smoothness = PyOXL.SmoothnessLevel_Strong
        o.capture_mode = PyOXL.CaptureMode_Robust
        assert unit.SaveCaptureOptionParameters(o), PyOXL.GetLastErrorMessage()
        path = tmp_path / "settings.json"
        assert unit.SaveSettingToFile(str(path)), PyOXL.GetLastErrorMessage()
        doc = json.loads(path.read_text())
        assert doc["capture_options"]["smoothness"] == "Strong"
        assert doc["capture_options"]["capture_mode"] == "Robust"
        assert doc["custom_transform"]["coordinate_select"] == "Disabled"

        # An older file holds integers: read as before.
        doc["capture_options"]["smoothness"] = 1
        doc["capture_options"]["capture_mode"] = 1
        path.write_text(json.dumps(doc))
        assert unit.LoadSettingFromFile(str(path)), PyOXL.GetLastErrorMessage()
        assert unit.SaveSettingToFile(str(path))
        again = json.loads(path.read_text())["capture_options"]
        assert (again["smoothness"], again["capture_mode"]) == ("Weak", "Fast")

        doc["capture_options"]["smoothness"] = "Silky"
        path.write_text(json.dumps(doc))
        assert unit.LoadSettingFromFile(str(path)) is False
        message = refused(-6)
        assert 'capture_options.smoothness: unknown name "Silky"' in message and "Weak" in message

    @pytest.mark.parametrize("text, problem", [
        ('{"format": "OXL unit settings", "unit": "X1", "version": ' + "[" * 100000 + "]" * 100000 + "}",
         "nested deeper than 32 levels"),
        ('{"format": "OXL unit settings", "unit": "X1", "version": "' + "v" * 100000 + '"}',
         'unsupported "version"'),
        ('{"format": "OXL unit settings", "unit": "X1", "unit": "X2"}', 'the key "unit" appears more than once'),
        ('{"format": "OXL unit settings", "unit": "X1", "\udcff": 1}', "not valid JSON"),
        ('{"format": "OXL unit settings", "unit": "X1", "\u00ff' + "k" * 5000 + '": 1}', 'unknown entry "\u00ffkkk'),
    ])
    def test_malformed_files_are_refused_with_a_short_reason(self, unit, tmp_path, text, problem):
        path = tmp_path / "bad.json"
        path.write_bytes(text.encode("utf-8", "surrogateescape"))
        assert unit.LoadSettingFromFile(str(path)) is False
        message = refused(-6)
        assert problem in message and len(message) < 2000

    def test_a_failed_save_keeps_the_old_file(self, unit, tmp_path):
        path = tmp_path / "settings.json"
        path.write_text("precious")
        with file_size_limit(100):
            assert unit.SaveSettingToFile(str(path)) is False
        assert "cannot be written" in refused(-5)
        assert path.read_text() == "precious"
        assert sorted(os.listdir(tmp_path)) == ["settings.json"]

    def test_devices_pipes_and_folders_are_refused(self, unit, tmp_path):
        os.mkfifo(tmp_path / "pipe.json")
        os.mkdir(tmp_path / "folder.json")
        for path in ("/dev/full", "/dev/null", str(tmp_path / "pipe.json"), str(tmp_path / "folder.json")):
            assert unit.SaveSettingToFile(path) is False
            assert "not a regular file" in refused(-5)
            assert unit.LoadSettingFromFile(path) is False
            assert "not a regular file" in refused(-5)
        assert stat.S_ISCHR(os.stat("/dev/full").st_mode) and stat.S_ISCHR(os.stat("/dev/null").st_mode)
        assert stat.S_ISFIFO(os.stat(tmp_path / "pipe.json").st_mode)


class TestImageFiles:
    def test_sixteen_bit_samples_are_read_by_their_high_byte(self, tmp_path):
        tifffile = pytest.importorskip("tifffile")
        from PIL import Image as PILImage
        values = (np.arange(12 * 10, dtype=np.uint16).reshape(10, 12) * 523).astype(np.uint16)
        PILImage.fromarray(values).save(tmp_path / "deep.png")
        tifffile.imwrite(tmp_path / "deep.tif", values)
        for name in ("deep.png", "deep.tif"):
            image = PyOXL.Image.CreateFromFile(str(tmp_path / name))
            assert image.IsValid(), PyOXL.GetLastErrorMessage()
            np.testing.assert_array_equal(np.asarray(image), values >> 8)
            PyOXL.ImageDestroy(image, True)

    @pytest.mark.parametrize("compression", [None, "zlib"])
    def test_tiled_tiff_is_read(self, tmp_path, compression):
        tifffile = pytest.importorskip("tifffile")
        pixels = (np.arange(64 * 96 * 3) % 251).astype(np.uint8).reshape(64, 96, 3)
        tifffile.imwrite(tmp_path / "tiled.tif", pixels, tile=(32, 32), photometric="rgb", compression=compression)
        image = PyOXL.Image.CreateFromFile(str(tmp_path / "tiled.tif"))
        assert image.IsValid(), PyOXL.GetLastErrorMessage()
        assert image.GetType() == PyOXL.BGR8
        np.testing.assert_array_equal(np.asarray(image), pixels[:, :, ::-1])
        PyOXL.ImageDestroy(image, True)

    def test_tiled_tiff_the_decoder_cannot_read_is_named_so(self, tmp_path):
        tifffile = pytest.importorskip("tifffile")
        pixels = (np.arange(48 * 64) % 251).astype(np.uint8).reshape(48, 64)
        tifffile.imwrite(tmp_path / "tiled.tif", pixels, tile=(16, 16))
        image = PyOXL.Image.CreateFromFile(str(tmp_path / "tiled.tif"))
        if image.IsValid():  # a decoder that reads this layout
            np.testing.assert_array_equal(np.asarray(image), pixels)
            PyOXL.ImageDestroy(image, True)
        else:
            assert "tiles of this tiled TIFF file cannot be decoded" in refused(-7)

    def test_floating_point_tiff_says_what_is_unsupported(self, tmp_path):
        tifffile = pytest.importorskip("tifffile")
        tifffile.imwrite(tmp_path / "float.tif", np.ones((4, 5), np.float32))
        assert not PyOXL.Image.CreateFromFile(str(tmp_path / "float.tif")).IsValid()
        assert "floating-point samples are not supported" in refused(-7)

    def test_reasons_built_from_file_bytes_decode(self, tmp_path):
        path = tmp_path / "points.ply"
        path.write_bytes(b"ply\nformat ascii 1.0\n\xff\xfe bogus \xc3\n" + b"x" * 5000 + b"\nend_header\n")
        assert not PyOXL.PointMap.CreateFromFile(str(path), PyOXL.Size(4, 3), PyOXL.Millimeter).IsValid()
        message = refused(-6)
        assert "\\xff\\xfe" in message
