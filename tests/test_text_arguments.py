"""Text arguments: a str or bytes holding a NUL byte is refused with
ValueError, as Python's own file functions refuse it, and the library is not
called (it would see the text cut at the NUL). Every binding with a text
parameter is found from its signature text, so bindings added later are
covered too; None still reaches the library as a null pointer."""
import re

import numpy as np
import pytest

import PyOXL

SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> ", re.M)


def split_parameters(text):
    """'a: int, b: List[int] = [1, 2]' -> ['a: int', 'b: List[int] = [1, 2]']."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(" :
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def text_parameter_calls():
    """(id, callable, parameter types) for each overload of each module
    function, method and static method that has a `str` parameter."""
    found = []
    owners = [("", PyOXL)] + [(f"{n}.", v) for n, v in vars(PyOXL).items() if isinstance(v, type)]
    for prefix, owner in owners:
        for name, attr in vars(owner).items():
            if name.startswith("_") or isinstance(attr, property):
                continue
            function = getattr(owner, name)
            if not callable(function) or isinstance(function, type) or not function.__doc__:
                continue
            for match in SIGNATURE.finditer(function.__doc__):
                if match.group(1) != name:
                    continue
                types = [p.split(":", 1)[1].split(" = ")[0].strip() for p in split_parameters(match.group(2))]
                if "str" in types:
                    found.append((f"{prefix}{name}({', '.join(types)})", function, types))
    return found


TEXT_CALLS = text_parameter_calls()

SAMPLES = {"str": "fine", "bool": True, "int": 0, "float": 0.0}


def sample_argument(oxl, type_name):
    """An acceptable argument of the type a signature names."""
    if type_name in SAMPLES:
        return SAMPLES[type_name]
    if type_name.startswith("List["):
        return []
    if type_name.startswith("numpy.ndarray"):
        return np.zeros(16)
    if type_name == "PyOXL.Device":  # no constructor: one handed out by the library
        oxl.script("SystemFindDevice", result=[0, 0])
        return PyOXL.SystemFindDevice("any")
    cls = getattr(PyOXL, type_name.split(".", 1)[1]) if type_name.startswith("PyOXL.") else None
    assert cls is not None, f"no sample argument of type {type_name}: extend SAMPLES"
    members = getattr(cls, "__members__", None)
    return next(iter(members.values())) if members else cls()


def test_text_parameters_are_found():
    ids = [i for i, _, _ in TEXT_CALLS]
    for expected in ("SystemFindDevice(str)", "Image.SaveImage(PyOXL.Image, str)", "Image.CreateFromFile(str)",
                     "DepthMap.SaveDepthMap(PyOXL.DepthMap, str, bool)", "X1.LoadSettingFromFile(PyOXL.X1, str)"):
        assert expected in ids, ids


@pytest.mark.parametrize("position_of_text", [0, -1], ids=["first text", "last text"])
@pytest.mark.parametrize("bad", ["nul.png\0.txt", "\0", b"a\0b"], ids=["str", "only NUL", "bytes"])
@pytest.mark.parametrize("call_id, function, types", TEXT_CALLS, ids=[c[0] for c in TEXT_CALLS])
def test_text_with_nul_is_refused_before_the_library_is_called(oxl, call_id, function, types, bad,
                                                               position_of_text):
    text_positions = [i for i, t in enumerate(types) if t == "str"]
    target = text_positions[position_of_text]
    # Every other argument acceptable: only the text may stop the call.
    args = [bad if i == target else sample_argument(oxl, t) for i, t in enumerate(types)]
    oxl.reset()
    with pytest.raises(ValueError, match="embedded null byte"):
        function(*args)
    assert oxl.calls() == []


def test_device_name_with_nul_finds_nothing(oxl):
    assert PyOXL.SystemInit()
    try:
        with pytest.raises(ValueError):
            PyOXL.SystemFindDevice("OXLV-U-0001\0junk")
        with pytest.raises(ValueError):
            PyOXL.SystemFindDevice(serialNumber=b"OXLV-U-0001\0")
        assert PyOXL.SystemFindDevice("OXLV-U-0001").IsValid()
        assert [c for c in oxl.calls() if c == "SystemFindDevice"] == ["SystemFindDevice"]
    finally:
        PyOXL.SystemShutdown()


def test_save_with_nul_in_the_name_writes_no_file(oxl, tmp_path):
    image = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(4, 3))
    try:
        with pytest.raises(ValueError):
            image.SaveImage(str(tmp_path / "nul.png\0.txt"))
        point_map = PyOXL.PointMapCreate(PyOXL.PointMapTypeEnum.PointsOnly, PyOXL.Size(4, 3))
        try:
            with pytest.raises(ValueError):
                point_map.Save(filename=str(tmp_path / "nul.ply\0.txt"))
            with pytest.raises(ValueError):
                point_map.SaveWithImage(str(tmp_path / "nul.ply\0"), image)
        finally:
            PyOXL.PointMapDestroy(point_map)
        assert list(tmp_path.iterdir()) == []
        # Without the NUL the same calls write their files.
        assert image.SaveImage(str(tmp_path / "nul.png"))
        assert [p.name for p in tmp_path.iterdir()] == ["nul.png"]
    finally:
        PyOXL.ImageDestroy(image)


@pytest.mark.parametrize("text, seen", [
    ("plain", "plain"), ("Gerät ü", "Gerät ü"), (b"raw bytes", "raw bytes"), (None, None), ("", ""),
])
def test_texts_without_nul_reach_the_library_unchanged(oxl, text, seen):
    oxl.script("SystemFindDevice", result=[0, 0])
    PyOXL.SystemFindDevice(text)
    assert oxl.journal("SystemFindDevice") == [{"serial": seen}]


def test_non_text_arguments_still_raise_type_error(oxl):
    with pytest.raises(TypeError):
        PyOXL.SystemFindDevice(5)
    with pytest.raises(TypeError):
        PyOXL.Image().SaveImage(["nul\0"])
    assert oxl.calls() == []
