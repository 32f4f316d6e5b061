"""Library start and stop, discovery, Device and DeviceInfo."""
import os
import sys

import pytest

import PyOXL
from conftest import handle_of

GIGE_SN, USB_SN = "OXLV-G-0001", "OXLV-U-0001"
EMPTY = [0, 0]
LEFT = PyOXL.NetworkDevice.NetworkDevice_LeftCamera
STATIC = PyOXL.NetworkType.NetworkType_STATIC
DHCP = PyOXL.NetworkType.NetworkType_DHCP

DEVICE_INFO_ATTRIBUTES = [
    "name", "sn", "factroydate", "port", "type", "cameraid", "boardmodel", "support_x2", "support_color",
    "workingdist_near_mm", "workingdist_far_mm", "support_x1", "support_capture_mode",
    "support_protective_cover", "support_extra",
]
TEXT_FIELDS = ["name", "sn", "factroydate", "port"]
ENUM_FIELDS = {"type": PyOXL.PortType, "cameraid": PyOXL.CameraID, "support_color": PyOXL.ProjectorColor,
               "support_capture_mode": PyOXL.CaptureMode}


def scripted_device(oxl, handle):
    """A Device object holding `handle`, made through a scripted SystemFindDevice."""
    oxl.script("SystemFindDevice", result=handle)
    return PyOXL.SystemFindDevice("scripted")


def scripted_info(oxl, info, result=True):
    oxl.script("Device::GetDeviceInfo", result=result, out={"info": info})
    return scripted_device(oxl, [7, 1]).GetDeviceInfo()


# Discovery through the test interface ------------------------------------

@pytest.mark.parametrize("count", [0, 1, 3, 16, 20])
def test_list_keeps_as_many_devices_as_reported(oxl, count):
    written = [[0x01000000 + i, 100 + i] for i in range(min(count, 16))]
    oxl.script("SystemListDevices", result=0, out={"count": count, "devices": written})
    result, devices = PyOXL.SystemListDevices(PyOXL.SystemListDeviceTypeEnum.All)
    assert result == 0 and len(devices) == count
    assert all(type(d) is PyOXL.Device for d in devices)
    assert [handle_of(oxl, d) for d in devices] == written + [EMPTY] * (count - len(written))


def test_list_asks_for_16_handles_of_the_given_type(oxl):
    for t, value in [(PyOXL.USB, 1), (PyOXL.GigE, 2), (PyOXL.All, 3), (PyOXL.SystemListDeviceTypeEnum(0), 0)]:
        oxl.script("SystemListDevices", result=0, out={"count": 0})
        PyOXL.SystemListDevices(t)
        assert oxl.journal("SystemListDevices")[-1] == {"devices": True, "capacity": 16, "count": True,
                                                        "type": value}


def test_list_result_passes_through_whatever_the_count(oxl):
    oxl.script("SystemListDevices", result=-4, out={"count": 2, "devices": [[5, 6]]})
    result, devices = PyOXL.SystemListDevices(PyOXL.All)
    assert result == -4
    assert [handle_of(oxl, d) for d in devices] == [[5, 6], EMPTY]
    oxl.script("SystemListDevices", result=7)  # writes nothing: the count stays 0
    assert PyOXL.SystemListDevices(PyOXL.All) == (7, [])


@pytest.mark.parametrize("count", [
    pytest.param(2**45, marks=pytest.mark.skipif(
        bool(os.environ.get("OXL_SANITIZED_RUN")),
        reason="AddressSanitizer aborts on an allocation beyond its limit instead of failing it")),
    2**64 - 1,
])
def test_list_with_an_impossible_count_raises_memory_error(oxl, count):
    oxl.script("SystemListDevices", result=0, out={"count": count})
    with pytest.raises(MemoryError):
        PyOXL.SystemListDevices(PyOXL.All)


@pytest.mark.parametrize("bad", [3, None, PyOXL.PortType_GIGE, "All"])
def test_list_refuses_anything_but_its_enum(oxl, bad):
    with pytest.raises(TypeError):
        PyOXL.SystemListDevices(bad)
    assert oxl.journal("SystemListDevices") == []


def test_list_type_to_string(oxl):
    oxl.script("SystemListDeviceType::ToString", result=None)
    assert PyOXL.SystemListDeviceTypeToString(PyOXL.GigE) is None
    oxl.script("SystemListDeviceType::ToString", result="Gerät")
    assert PyOXL.SystemListDeviceTypeToString(PyOXL.USB) == "Gerät"
    oxl.script("SystemListDeviceType::ToString", result={"hex": "c3"})
    with pytest.raises(UnicodeDecodeError):
        PyOXL.SystemListDeviceTypeToString(PyOXL.All)
    assert [a["type"] for a in oxl.journal("SystemListDeviceType::ToString")] == [2, 1, 3]
    with pytest.raises(TypeError):
        PyOXL.SystemListDeviceTypeToString(1)


@pytest.mark.parametrize("call,serial", [
    (lambda: PyOXL.SystemFindDevice("X"), "X"),
    (lambda: PyOXL.SystemFindDevice(serialNumber="X"), "X"),
    (lambda: PyOXL.SystemFindDevice(None), None),
    (lambda: PyOXL.SystemFindDevice(serialNumber="Gerät-ü"), "Gerät-ü"),
])
def test_find_passes_the_serial_number(oxl, call, serial):
    oxl.script("SystemFindDevice", result=[0x01000003, 9])
    device = call()
    assert oxl.journal("SystemFindDevice") == [{"serial": serial}]
    assert handle_of(oxl, device) == [0x01000003, 9]


@pytest.mark.parametrize("call", [
    lambda: PyOXL.SystemFindDevice(),
    lambda: PyOXL.SystemFindDevice(5),
    lambda: PyOXL.SystemFindDevice(serial="X"),
    lambda: PyOXL.SystemFindDevice("X", "Y"),
])
def test_find_refusals(oxl, call):
    with pytest.raises(TypeError):
        call()
    assert oxl.journal("SystemFindDevice") == []


@pytest.mark.parametrize("call,result", [("SystemInit", True), ("SystemInit", False), ("SystemIsInited", True),
                                         ("SystemIsInited", False)])
def test_lifecycle_results_pass_through(oxl, call, result):
    oxl.script(call, result=result)
    assert getattr(PyOXL, call)() is result


def test_shutdown_returns_none(oxl):
    oxl.script("SystemShutdown", result=None)
    assert PyOXL.SystemShutdown() is None
    assert oxl.calls() == ["SystemShutdown"]


# Device through the test interface ----------------------------------------

def test_device_has_no_constructor():
    for cls in (PyOXL.Device, PyOXL.DeviceInfo):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()


def test_destroy_is_static_and_leaves_the_object_alone(oxl):
    device = scripted_device(oxl, [0x01000001, 4])
    oxl.script("Device::Destroy", result=None)
    assert PyOXL.Device.Destroy(device) is None
    assert oxl.journal("Device::Destroy") == [{"device": [0x01000001, 4]}]
    assert type(device) is PyOXL.Device and handle_of(oxl, device) == [0x01000001, 4]
    assert isinstance(PyOXL.Device.__dict__["Destroy"], staticmethod)
    with pytest.raises(TypeError):
        PyOXL.Device.Destroy(None)


@pytest.mark.parametrize("method,call", [("IsValid", "Device::IsValid"),
                                         ("IsFirmwareMatch", "Device::IsFirmwareMatch")])
@pytest.mark.parametrize("answer", [True, False])
def test_device_questions_pass_through(oxl, method, call, answer):
    device = scripted_device(oxl, [0x01000002, 3])
    oxl.script(call, result=answer)
    assert getattr(device, method)() is answer
    assert oxl.journal(call) == [{"device": [0x01000002, 3]}]


def test_device_info_fields(oxl):
    info = {"name": "Bench unit", "sn": "SN-0042", "factroydate": "2024-02-29", "port": "gige:10.0.0.5",
            "type": 2, "cameraid": 3, "boardmodel": -7, "support_x2": True, "support_color": 8,
            "workingdist_near_mm": 2**31 - 1, "workingdist_far_mm": -(2**31), "support_x1": False,
            "support_capture_mode": 2 | 64, "support_protective_cover": True, "support_extra": False,
            "firmware_version": "hidden"}
    ok, record = scripted_info(oxl, info)
    assert ok is True and type(record) is PyOXL.DeviceInfo
    assert oxl.journal("Device::GetDeviceInfo") == [{"device": [7, 1], "info": True}]
    for field in DEVICE_INFO_ATTRIBUTES:
        assert getattr(record, field) == info[field], field
    for field, cls in ENUM_FIELDS.items():
        assert type(getattr(record, field)) is cls, field
    assert record.support_capture_mode.name == "???"  # 66 is no member: still a CaptureMode
    assert record.cameraid == PyOXL.CameraID_Both and record.type == PyOXL.PortType_GIGE
    assert not hasattr(record, "firmware_version")


def test_device_info_attributes_are_read_only_and_in_order(oxl):
    _, record = scripted_info(oxl, {"name": "a"})
    public = [n for n in vars(PyOXL.DeviceInfo) if not n.startswith("_")]
    assert public == DEVICE_INFO_ATTRIBUTES
    for field in DEVICE_INFO_ATTRIBUTES:
        with pytest.raises(AttributeError):
            setattr(record, field, getattr(record, field))


def test_failed_device_info_returns_the_zeroed_record(oxl):
    oxl.script("Device::GetDeviceInfo", result=False)  # writes nothing
    ok, record = scripted_device(oxl, [1, 1]).GetDeviceInfo()
    assert ok is False
    assert [getattr(record, f) for f in TEXT_FIELDS] == ["", "", "", ""]
    assert [getattr(record, f).value for f in ENUM_FIELDS] == [0, 0, 0, 0]
    assert (record.boardmodel, record.workingdist_near_mm, record.workingdist_far_mm) == (0, 0, 0)
    assert not any((record.support_x1, record.support_x2, record.support_protective_cover, record.support_extra))


def test_failed_device_info_keeps_what_the_library_left(oxl):
    ok, record = scripted_info(oxl, {"sn": "partial"}, result=False)
    assert (ok, record.sn, record.name) == (False, "partial", "")


def test_text_field_of_32_bytes_stops_at_its_end(oxl):
    _, record = scripted_info(oxl, {"name": "N" * 32, "sn": "SERIAL", "factroydate": "é" * 16, "port": "P" * 40})
    assert record.name == "N" * 32
    assert record.sn == "SERIAL"
    assert record.factroydate == "é" * 16  # 32 bytes of two-byte characters
    assert record.port == "P" * 32  # the library kept 32 of them, without NUL


def test_invalid_utf8_fails_only_its_own_attribute(oxl):
    _, record = scripted_info(oxl, {"name": "fine", "sn": {"hex": "4142ff43"}, "port": "usb:1-1", "type": 1})
    with pytest.raises(UnicodeDecodeError):
        record.sn
    assert (record.name, record.port, record.type) == ("fine", "usb:1-1", PyOXL.PortType_USB)
    # A multi-byte character cut by the end of the field is no text either.
    _, record = scripted_info(oxl, {"name": "x" * 31 + "é"})
    with pytest.raises(UnicodeDecodeError):
        record.name


def test_enum_fields_keep_their_record_alive(oxl):
    _, record = scripted_info(oxl, {"cameraid": 2})
    before = sys.getrefcount(record)
    cameraid = record.cameraid
    assert sys.getrefcount(record) == before + 1
    assert cameraid == PyOXL.CameraID_Right
    del cameraid
    assert sys.getrefcount(record) == before


@pytest.mark.parametrize("returned,expected", [(0, True), (1, False), (-1, False), (-7, False)])
def test_set_network_config_is_true_for_zero_only(oxl, returned, expected):
    device = scripted_device(oxl, [0x01000005, 2])
    oxl.script("Device::SetNetworkConfig", result=returned)
    assert device.SetNetworkConfig(LEFT, STATIC, "10.0.0.2", "255.0.0.0", "10.0.0.1") is expected
    assert oxl.journal("Device::SetNetworkConfig") == [{
        "device": [0x01000005, 2], "part": 1, "type": 1, "address": "10.0.0.2", "netmask": "255.0.0.0",
        "gateway": "10.0.0.1"}]


def test_set_network_config_passes_none_as_null(oxl):
    device = scripted_device(oxl, [1, 2])
    oxl.script("Device::SetNetworkConfig", result=0)
    device.SetNetworkConfig(PyOXL.NetworkDevice_ExtraCamera, DHCP, None, None, None)
    args = oxl.journal("Device::SetNetworkConfig")[0]
    assert (args["part"], args["type"], args["address"], args["netmask"], args["gateway"]) == (3, 0, None, None, None)


@pytest.mark.parametrize("args", [
    (1, STATIC, "a", "b", "c"),
    (LEFT, 1, "a", "b", "c"),
    (STATIC, LEFT, "a", "b", "c"),
    (LEFT, STATIC, 1, "b", "c"),
    (LEFT, STATIC, "a", "b"),
])
def test_set_network_config_refusals(oxl, args):
    device = scripted_device(oxl, [1, 2])
    with pytest.raises(TypeError):
        device.SetNetworkConfig(*args)
    assert oxl.journal("Device::SetNetworkConfig") == []


def test_get_network_config_writing_nothing(oxl):
    device = scripted_device(oxl, [0x01000005, 2])
    oxl.script("Device::GetNetworkConfig", result=-2)
    values = device.GetNetworkConfig(PyOXL.NetworkDevice_RightCamera)
    assert values == (DHCP, b"", b"", b"", 0)
    assert type(values[0]) is PyOXL.NetworkType
    assert oxl.journal("Device::GetNetworkConfig") == [{
        "device": [0x01000005, 2], "part": 2, "type": True, "address": True, "netmask": True, "gateway": True,
        "mtu": True}]


def test_get_network_config_returns_out_values_only(oxl):
    device = scripted_device(oxl, [1, 2])
    oxl.script("Device::GetNetworkConfig", result=5, out={
        "type": 1, "address": "192.168.100.200", "netmask": "1" * 16, "gateway": {"hex": "ff00ff"}, "mtu": -3})
    values = device.GetNetworkConfig(LEFT)
    assert values == (STATIC, b"192.168.100.200", b"1" * 16, b"\xff", -3)
    assert [type(v) for v in values] == [PyOXL.NetworkType, bytes, bytes, bytes, int]
    oxl.script("Device::GetNetworkConfig", result=0, out={"type": 9})
    assert device.GetNetworkConfig(LEFT)[0].value == 9


def test_get_network_config_refuses_an_int(oxl):
    device = scripted_device(oxl, [1, 2])
    with pytest.raises(TypeError):
        device.GetNetworkConfig(1)
    assert oxl.journal("Device::GetNetworkConfig") == []


@pytest.mark.parametrize("obj,expected", [
    (lambda: PyOXL.SystemInit, "SystemInit() -> bool\n\nInitialize system.\n"),
    (lambda: PyOXL.SystemIsInited, "SystemIsInited() -> bool\n\nSystem Is Inited?\n"),
    (lambda: PyOXL.SystemShutdown, "SystemShutdown() -> None\n\nShut down the system.\n"),
    (lambda: PyOXL.SystemFindDevice,
     "SystemFindDevice(serialNumber: str) -> PyOXL.Device\n\nFind the device with serial number.\n"),
    (lambda: PyOXL.SystemListDevices,
     "SystemListDevices(arg0: PyOXL.SystemListDeviceTypeEnum) -> Tuple[int, List[PyOXL.Device]]\n"),
    (lambda: PyOXL.SystemListDeviceTypeToString,
     "SystemListDeviceTypeToString(arg0: PyOXL.SystemListDeviceTypeEnum) -> str\n"),
    (lambda: PyOXL.Device.Destroy, "Destroy(arg0: PyOXL.Device) -> None\n"),
    (lambda: PyOXL.Device.GetDeviceInfo,
     "GetDeviceInfo(self: PyOXL.Device) -> Tuple[bool, PyOXL.DeviceInfo]\n"),
    (lambda: PyOXL.Device.SetNetworkConfig,
     "SetNetworkConfig(self: PyOXL.Device, arg0: PyOXL.NetworkDevice, arg1: PyOXL.NetworkType, arg2: str, "
     "arg3: str, arg4: str) -> bool\n"),
    (lambda: PyOXL.Device.GetNetworkConfig,
     "GetNetworkConfig(self: PyOXL.Device, arg0: PyOXL.NetworkDevice) -> "
     "Tuple[PyOXL.NetworkType, bytes, bytes, bytes, int]\n"),
    (lambda: PyOXL.DeviceInfo.support_capture_mode.fget, "(self: PyOXL.DeviceInfo) -> OXL::CaptureMode\n"),
    (lambda: PyOXL.DeviceInfo.cameraid.fget, "(self: PyOXL.DeviceInfo) -> PyOXL.CameraID\n"),
    (lambda: PyOXL.DeviceInfo.name.fget, "(self: PyOXL.DeviceInfo) -> str\n"),
], ids=["SystemInit", "SystemIsInited", "SystemShutdown", "SystemFindDevice", "SystemListDevices",
        "SystemListDeviceTypeToString", "Destroy", "GetDeviceInfo", "SetNetworkConfig", "GetNetworkConfig",
        "support_capture_mode", "cameraid", "name"])
def test_docstrings_and_signatures(obj, expected):
    assert obj().__doc__ == expected


# The virtual devices ------------------------------------------------------

@pytest.fixture
def system(monkeypatch):
    """The library started on its built-in devices, shut down afterwards."""
    monkeypatch.delenv("OXL_DEVICE_FILE", raising=False)
    assert PyOXL.SystemInit() is True
    yield
    PyOXL.SystemShutdown()


def test_init_and_shutdown(monkeypatch):
    monkeypatch.delenv("OXL_DEVICE_FILE", raising=False)
    PyOXL.SystemShutdown()
    assert PyOXL.SystemIsInited() is False
    assert PyOXL.SystemInit() is True
    assert PyOXL.SystemIsInited() is True
    device = PyOXL.SystemFindDevice(GIGE_SN)
    assert device.IsValid() is True
    assert PyOXL.SystemShutdown() is None
    assert PyOXL.SystemIsInited() is False
    assert device.IsValid() is False  # the object stays, its handle is stale
    result, devices = PyOXL.SystemListDevices(PyOXL.All)
    assert result != 0 and devices == []
    assert PyOXL.GetLastError() != 0


@pytest.mark.parametrize("kind,serials", [(PyOXL.All, {GIGE_SN, USB_SN}), (PyOXL.USB, {USB_SN}),
                                          (PyOXL.GigE, {GIGE_SN})])
def test_list_virtual_devices(system, kind, serials):
    result, devices = PyOXL.SystemListDevices(kind)
    assert result == 0 and len(devices) == len(serials)
    infos = [d.GetDeviceInfo() for d in devices]
    assert all(ok for ok, _ in infos)
    assert {info.sn for _, info in infos} == serials
    assert all(d.IsValid() for d in devices)


def test_virtual_device_info(system):
    ok, gige = PyOXL.SystemFindDevice(GIGE_SN).GetDeviceInfo()
    assert ok is True
    assert (gige.name, gige.sn, gige.type, gige.cameraid) == (
        "OXL Virtual GigE", GIGE_SN, PyOXL.PortType_GIGE, PyOXL.CameraID_Both)
    assert (gige.support_x1, gige.support_x2, gige.support_protective_cover) == (True, True, True)
    assert gige.support_color.value != 0 and gige.support_capture_mode.value != 0
    assert 0 < gige.workingdist_near_mm < gige.workingdist_far_mm
    assert gige.factroydate and gige.port
    ok, usb = PyOXL.SystemFindDevice(serialNumber=USB_SN).GetDeviceInfo()
    assert ok is True
    assert (usb.name, usb.sn, usb.type) == ("OXL Virtual USB", USB_SN, PyOXL.PortType_USB)
    assert (usb.support_x1, usb.support_x2) == (True, False)
    assert usb.cameraid in (PyOXL.CameraID_0, PyOXL.CameraID_1)


def test_find_unknown_serial_gives_an_invalid_device(system):
    device = PyOXL.SystemFindDevice("NO-SUCH-UNIT")
    code, message = PyOXL.GetLastError(), PyOXL.GetLastErrorMessage()
    assert type(device) is PyOXL.Device and device.IsValid() is False
    assert code != 0 and "NO-SUCH-UNIT" in message
    assert PyOXL.SystemFindDevice(None).IsValid() is False
    ok, info = device.GetDeviceInfo()
    assert ok is False and info.sn == ""


def test_last_error_is_not_reset_by_a_successful_call(system):
    PyOXL.SystemFindDevice("NO-SUCH-UNIT")
    code = PyOXL.GetLastError()
    assert code != 0
    assert PyOXL.SystemInit() is True  # already started: succeeds
    assert PyOXL.GetLastError() == code


def test_network_round_trip_on_the_gige_unit(system):
    device = PyOXL.SystemFindDevice(GIGE_SN)
    assert device.SetNetworkConfig(LEFT, STATIC, "192.168.50.11", "255.255.255.0", "192.168.50.1") is True
    kind, address, netmask, gateway, mtu = device.GetNetworkConfig(LEFT)
    assert (kind, address, netmask, gateway) == (STATIC, b"192.168.50.11", b"255.255.255.0", b"192.168.50.1")
    assert isinstance(mtu, int) and mtu > 0
    assert device.SetNetworkConfig(LEFT, DHCP, None, None, None) is True
    assert device.GetNetworkConfig(LEFT)[:4] == (DHCP, b"", b"", b"")
    # A malformed address is refused and changes nothing.
    assert device.SetNetworkConfig(LEFT, STATIC, "192.168.50.300", "255.255.255.0", "192.168.50.1") is False
    assert PyOXL.GetLastError() != 0 and "192.168.50.300" in PyOXL.GetLastErrorMessage()
    assert device.GetNetworkConfig(LEFT)[0] == DHCP


def test_usb_unit_has_no_network_settings(system):
    device = PyOXL.SystemFindDevice(USB_SN)
    assert device.SetNetworkConfig(PyOXL.NetworkDevice_LightMachine, DHCP, None, None, None) is False
    assert PyOXL.GetLastError() != 0 and USB_SN in PyOXL.GetLastErrorMessage()
    assert device.GetNetworkConfig(PyOXL.NetworkDevice_LightMachine) == (DHCP, b"", b"", b"", 0)


def test_destroy_ends_the_handle(system):
    device = PyOXL.SystemFindDevice(GIGE_SN)
    assert device.IsValid() is True
    PyOXL.Device.Destroy(device)
    assert device.IsValid() is False
    assert device.GetDeviceInfo()[0] is False
    again = PyOXL.SystemFindDevice(GIGE_SN)  # the device itself is still there
    assert again.IsValid() is True and again.GetDeviceInfo()[1].sn == GIGE_SN


def test_print_describes_the_device(system, capfd):
    capfd.readouterr()
    assert PyOXL.SystemFindDevice(GIGE_SN).Print() is None
    out = capfd.readouterr().out
    assert GIGE_SN in out and "OXL Virtual GigE" in out
