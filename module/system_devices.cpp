// Library start and stop, discovery, devices.
//
// Discovery hands the library a buffer of 16 empty handles and keeps exactly
// as many entries as the library reports: the first ones it wrote, then
// empty handles beyond the 16 it could write. DeviceInfo is a read-only copy
// of the library's record; its text fields never read past their 32 bytes.
// Device.GetNetworkConfig returns only the out-values, texts as bytes.
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <new>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "OXL/Device.h"
#include "OXL/System.h"
#include "helpers.h"
#include "registration.h"

namespace pyoxl {

namespace {

constexpr unsigned long kListCapacity = 16;
constexpr std::size_t kNetworkTextSize = 16;

std::tuple<int, std::vector<OXL::Device>> ListDevices(OXL::SystemListDeviceType::Enum type) {
  std::vector<OXL::Device> devices(kListCapacity);  // empty (all-zero) handles
  unsigned long count = 0;
  const int result = OXL::SystemListDevices(devices.data(), kListCapacity, &count, type);
  // A count no vector can hold is an allocation failure (MemoryError), not a length error.
  if (count > devices.max_size()) throw std::bad_alloc();
  devices.resize(count);  // beyond the capacity: empty handles
  return {result, std::move(devices)};
}

std::tuple<bool, OXL::DeviceInfo> GetDeviceInfo(OXL::Device& device) {
  OXL::DeviceInfo info{};
  const bool result = device.GetDeviceInfo(&info);
  return {result, info};
}

bool SetNetworkConfig(OXL::Device& device, OXL::NetworkDevice part, OXL::NetworkType type,
                      const char* address, const char* netmask, const char* gateway) {
  return device.SetNetworkConfig(part, type, address, netmask, gateway) == 0;
}

std::tuple<OXL::NetworkType, py::bytes, py::bytes, py::bytes, int> GetNetworkConfig(
    OXL::Device& device, OXL::NetworkDevice part) {
  OXL::NetworkType type = OXL::NetworkType_DHCP;
  std::array<char, kNetworkTextSize> address{}, netmask{}, gateway{};
  int value = 0;
  {
    ScopedRelease release;
    // The result of the call is not part of the answer: only its out-values are.
    device.GetNetworkConfig(part, &type, address.data(), netmask.data(), gateway.data(), &value);
  }
  return {type, BufferBytes(address.data(), address.size()), BufferBytes(netmask.data(), netmask.size()),
          BufferBytes(gateway.data(), gateway.size()), value};
}

}  // namespace

void RegisterDevice(py::module_& m) {
  py::class_<OXL::DeviceInfo> info(m, "DeviceInfo");
  // The text fields: a getter of the class (shown with self, like the other fields).
  auto text = [&info](char (OXL::DeviceInfo::*field)[32]) {
    return py::cpp_function([field](const OXL::DeviceInfo& i) { return FieldText(i.*field); }, py::is_method(info));
  };
  info.def_property_readonly("name", text(&OXL::DeviceInfo::name))
      .def_property_readonly("sn", text(&OXL::DeviceInfo::sn))
      .def_property_readonly("factroydate", text(&OXL::DeviceInfo::factroydate))
      .def_property_readonly("port", text(&OXL::DeviceInfo::port))
      .def_readonly("type", &OXL::DeviceInfo::type)
      .def_readonly("cameraid", &OXL::DeviceInfo::cameraid)
      .def_readonly("boardmodel", &OXL::DeviceInfo::boardmodel)
      .def_readonly("support_x2", &OXL::DeviceInfo::support_x2)
      .def_readonly("support_color", &OXL::DeviceInfo::support_color)
      .def_readonly("workingdist_near_mm", &OXL::DeviceInfo::workingdist_near_mm)
      .def_readonly("workingdist_far_mm", &OXL::DeviceInfo::workingdist_far_mm)
      .def_readonly("support_x1", &OXL::DeviceInfo::support_x1)
      .def_readonly("support_capture_mode", &OXL::DeviceInfo::support_capture_mode)
      .def_readonly("support_protective_cover", &OXL::DeviceInfo::support_protective_cover)
      .def_readonly("support_extra", &OXL::DeviceInfo::support_extra);

  py::class_<OXL::Device>(m, "Device")
      .def_static("Destroy", &OXL::Device::Destroy, ReleaseGil())
      .def("IsValid", &OXL::Device::IsValid, ReleaseGil())
      .def("Print", &OXL::Device::Print, ReleaseGil())
      .def("GetDeviceInfo", &GetDeviceInfo, ReleaseGil())
      .def("IsFirmwareMatch", &OXL::Device::IsFirmwareMatch, ReleaseGil())
      .def("SetNetworkConfig", &SetNetworkConfig, ReleaseGil())
      // Releases the lock itself: its texts become bytes, which needs the lock.
      .def("GetNetworkConfig", &GetNetworkConfig);
}

void RegisterDiscovery(py::module_& m) {
  m.def("SystemListDeviceTypeToString", &OXL::SystemListDeviceType::ToString, ReleaseGil());
  m.def("SystemListDevices", &ListDevices, ReleaseGil());
}

void RegisterSystemLifecycle(py::module_& m) {
  m.def("SystemInit", &OXL::SystemInit, "Initialize system.", ReleaseGil());
  m.def("SystemIsInited", &OXL::SystemIsInited, "System Is Inited?", ReleaseGil());
  m.def("SystemShutdown", &OXL::SystemShutdown, "Shut down the system.", ReleaseGil());
  m.def("SystemFindDevice", &OXL::SystemFindDevice, "Find the device with serial number.",
        py::arg("serialNumber"), ReleaseGil());
}

}  // namespace pyoxl
