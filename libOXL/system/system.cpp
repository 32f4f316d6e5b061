// Library start and stop, and device discovery.
//
// Journal names and arguments of these entries (test interface):
//   "SystemInit"                      {}
//   "SystemIsInited"                  {}
//   "SystemShutdown"                  {}                 a script with "return" (any value, e.g. null) skips the work
//   "SystemListDevices"               {"devices": bool, "capacity": int, "count": bool, "type": int}
//                                     out: {"count": N, "devices": [[slot, generation], ...]}
//   "SystemFindDevice"                {"serial": text}   return: [slot, generation]
//   "SystemListDeviceType::ToString"  {"type": int}      return: text
//
// Every device has one handle while the library runs; listing or finding it
// again gives the same handle. Device::Destroy ends that handle; the device
// then gets a new one when it is listed or found again. SystemShutdown ends
// every handle; a later SystemInit reads the device set afresh.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXL/System.h"
#include "core/handle_registry.h"
#include "core/last_error.h"
#include "system/device_description.h"
#include "system/device_file.h"
#include "system/device_registry.h"
#include "system/lifecycle.h"
#include "testing/hooks.h"

namespace oxl::system {
namespace {

using core::HandleId;

// Pairs a device with the handle last issued for it. The shared pointer here keeps the device
// alive after EndDeviceHandle drops the handle from the registry, so `handle` may be stale at
// times; HandleOf checks it before giving it out.
struct Entry {
  std::shared_ptr<VirtualDevice> device;
  HandleId handle;
};

// Lock order: a thread that needs both takes `lifecycle` before `mutex`, as SystemInit and
// SystemShutdown do. `hooks_mutex` is held just long enough to add to or copy the hook list, never
// together with `mutex`.
struct State {
  std::mutex lifecycle;  // serialises SystemInit and SystemShutdown
  std::mutex mutex;      // guards initialized and devices
  bool initialized = false;
  std::vector<Entry> devices;
  core::HandleRegistry<VirtualDevice> registry{core::HandleKind::Device};
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> hooks;
};

// Never destroyed, so that calls during process exit find it intact.
State& TheState() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // so whichever entry point is called first may create the state.
  static State* state = new State;
  return *state;
}

// An empty call name, as passed by the one-argument FindDevice, gives no prefix; "SystemInit"
// would give "SystemInit: ".
std::string Prefix(std::string_view call) { return call.empty() ? std::string() : std::string(call) + ": "; }

std::string Words(HandleId id) {
  // The longest text, "[4294967295, 4294967295]", has 24 characters plus the terminator, so it
  // fits without being cut.
  char text[32];
  std::snprintf(text, sizeof text, "[%u, %u]", id.slot, id.generation);
  return text;
}

// The entry's handle, made anew if the old one was ended. Needs state.mutex.
HandleId HandleOf(State& state, Entry& entry) {
  // The new handle is stored back in the entry, so later listings and searches return the same one
  // instead of adding the device to the registry again.
  if (!state.registry.Contains(entry.handle)) entry.handle = state.registry.Add(entry.device);
  return entry.handle;
}

std::string Ipv4Text(std::uint32_t host_order) {
  in_addr a{};
  // The callers do arithmetic on host-order values, but in_addr holds network order; without this
  // swap the bytes would come out reversed on little-endian machines.
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Factory network settings: the light machine at the address of the port
// text ("gige:192.168.10.20"), the cameras at the next addresses of the same
// /24 network, gateway .1; DHCP when the port names no usable address.
void SetFactoryNetwork(VirtualDevice& device) {
  // Every part is reset first, so the early returns below leave the default settings with just the
  // MTU filled in.
  const DeviceDescription& d = device.description;
  for (int part = 0; part < 4; ++part) {
    device.network[part] = {};
    device.network[part].mtu = part == OXL::NetworkDevice_LightMachine ? 1500 : 9000;
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (d.port_type != OXL::PortType_GIGE || d.port.rfind("gige:", 0) != 0) return;
  in_addr a{};
  // Skips the five characters of "gige:". The rest must be a plain dotted IPv4 address: inet_pton
  // rejects a host name or a trailing port number, and the defaults then stay.
  if (inet_pton(AF_INET, d.port.c_str() + 5, &a) != 1) return;
  const std::uint32_t light = ntohl(a.s_addr);
  const std::uint32_t last = light & 0xffu;
  // Keeps the light machine clear of the network address .0 and the gateway .1, and leaves room
  // above it for three more parts: a light machine at .250 puts the last one at .253, still within
  // the /24 and below the broadcast address .255.
  if (last < 2 || last > 250) return;
  const bool present[4] = {true, (d.cameras & OXL::CameraID_Left) != 0, (d.cameras & OXL::CameraID_Right) != 0,
                           d.support_extra};
  for (std::uint32_t part = 0; part < 4; ++part) {
    if (!present[part]) continue;
    auto& n = device.network[part];
    n.type = OXL::NetworkType_STATIC;
    n.address = Ipv4Text(light + part);
    n.netmask = "255.255.255.0";
    n.gateway = Ipv4Text((light & 0xffffff00u) | 1u);
  }
}

// Compares against the exact values because the listing uses the type as a bit mask: an unchecked
// 4 would quietly match on some other bit, and 5 would pass as USB.
bool ValidListType(std::uint32_t type) {
  return type == OXL::SystemListDeviceType::USB || type == OXL::SystemListDeviceType::GigE ||
         type == OXL::SystemListDeviceType::All;
}

}  // namespace

std::shared_ptr<VirtualDevice> FindDevice(const OXL::Device& device) { return FindDevice(device, {}); }

// Answers the same question as FindDevice but reports through the return value alone, without
// recording a failure through core::Fail.
bool DeviceLives(const OXL::Device& device) {
  const HandleId id = core::IdOf(device);
  // The top eight bits of the slot word carry the handle kind, so a handle of another kind is
  // turned away before the registry is asked.
  if (id.IsZero() || (id.slot >> 24) != static_cast<std::uint32_t>(core::HandleKind::Device)) return false;
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.initialized && s.registry.Contains(id);
}

// The checks run from the most general cause to the most specific (empty, library not started,
// wrong kind, stale), so the error names the first one that applies. The returned shared pointer
// keeps the device alive for the caller even if another thread ends the handle right after the
// lock is released.
std::shared_ptr<VirtualDevice> FindDevice(const OXL::Device& device, std::string_view call) {
  const HandleId id = core::IdOf(device);
  if (id.IsZero())
    return core::Fail<std::shared_ptr<VirtualDevice>>(
        nullptr, core::kInvalidHandle, Prefix(call) + "the device handle is empty (both words zero)");
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  // While SystemShutdown runs its hooks the registry still holds the handles; this flag is what
  // makes them fail to resolve during that time.
  if (!s.initialized)
    return core::Fail<std::shared_ptr<VirtualDevice>>(
        nullptr, core::kNotInitialized,
        Prefix(call) + "the library is not started (call SystemInit first); device handle " + Words(id) +
            " names no live device");
  if ((id.slot >> 24) != static_cast<std::uint32_t>(core::HandleKind::Device))
    return core::Fail<std::shared_ptr<VirtualDevice>>(
        nullptr, core::kInvalidHandle, Prefix(call) + "handle " + Words(id) + " is not a device handle");
  std::shared_ptr<VirtualDevice> found = s.registry.Find(id);
  if (!found)
    return core::Fail<std::shared_ptr<VirtualDevice>>(
        nullptr, core::kInvalidHandle,
        Prefix(call) + "device handle " + Words(id) +
            " is stale (ended by Device::Destroy or SystemShutdown) or was never issued");
  return found;
}

bool IsInitialized() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.initialized;
}

bool EndDeviceHandle(const OXL::Device& device, std::string_view call) {
  // FindDevice locks the state mutex itself and std::mutex is not recursive, so this call has to
  // come before the lock below. It also sets the detailed error for an empty, foreign or stale
  // handle.
  if (!FindDevice(device, call)) return false;
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  if (!s.registry.Remove(core::IdOf(device)))  // ended meanwhile by another thread
    return core::Fail(false, core::kInvalidHandle, Prefix(call) + "device handle " + Words(core::IdOf(device)) +
                                                       " is stale (ended by Device::Destroy or SystemShutdown)");
  return true;
}

// An empty function is ignored. The hook list has its own mutex, so adding a hook does not wait
// for device lookups.
void AddShutdownHook(std::function<void()> hook) {
  if (!hook) return;
  State& s = TheState();
  std::lock_guard lock(s.hooks_mutex);
  s.hooks.push_back(std::move(hook));
}

}  // namespace oxl::system

namespace OXL {

using oxl::system::TheState;

bool SystemInit() {
  return oxl::testing::Traced("SystemInit", [&]() -> bool {
    // With testing enabled the call is recorded first; a scripted result then replaces the work,
    // and without one the real code below runs. The other entry points follow the same pattern.
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemInit", nlohmann::json::object());
      if (auto s = oxl::testing::TakeResult("SystemInit")) return oxl::testing::ScriptedReturn<bool>(*s);
    }
    auto& s = TheState();
    // Held to the end, so two threads starting the library cannot both build a device set. The
    // state mutex is taken only briefly, which lets lookups answer "not started" while the device
    // file is being read.
    std::lock_guard life(s.lifecycle);
    {
      std::lock_guard lock(s.mutex);
      // A repeated start succeeds without reading the device set again; a changed device file
      // takes effect only after SystemShutdown.
      if (s.initialized) return true;
    }
    oxl::system::DeviceSet set = oxl::system::ConfiguredDevices();
    // Nothing in the state has been changed yet, so a failed start can simply be tried again.
    if (!set.ok)
      return oxl::core::Fail(false, oxl::core::kDeviceFile,
                             "SystemInit: " + set.error +
                                 "; the library is not started and has no devices (the file is named by " +
                                 std::string(oxl::system::kDeviceFileVariable) + ")");
    // Built aside and published together with the flag under one lock, so no other thread sees a
    // started library with a partly filled list.
    std::vector<oxl::system::Entry> entries;
    entries.reserve(set.devices.size());
    for (auto& description : set.devices) {
      auto device = std::make_shared<oxl::system::VirtualDevice>();
      device->description = std::move(description);
      oxl::system::SetFactoryNetwork(*device);
      // The registry gets its reference before the pointer is moved into the entry on the next
      // line.
      const oxl::core::HandleId handle = s.registry.Add(device);
      entries.push_back({std::move(device), handle});
    }
    std::lock_guard lock(s.mutex);
    s.devices = std::move(entries);
    s.initialized = true;
    return true;
  });
}

bool SystemIsInited() {
  return oxl::testing::Traced("SystemIsInited", [&]() -> bool {
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemIsInited", nlohmann::json::object());
      if (auto s = oxl::testing::TakeResult("SystemIsInited")) return oxl::testing::ScriptedReturn<bool>(*s);
    }
    return oxl::system::IsInitialized();
  });
}

void SystemShutdown() {
  oxl::testing::Traced("SystemShutdown", [&] {
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemShutdown", nlohmann::json::object());
      if (oxl::testing::TakeResult("SystemShutdown")) return;
    }
    auto& s = TheState();
    // Stays locked while the hooks run, which is why a hook that called SystemInit or
    // SystemShutdown would lock the same mutex twice.
    std::lock_guard life(s.lifecycle);
    {
      std::lock_guard lock(s.mutex);
      // Stopping a library that is not started does nothing, and the hooks do not run.
      if (!s.initialized) return;
      s.initialized = false;  // from here on no handle finds its device
    }
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(s.hooks_mutex);
      // The hooks run from a copy with the hook mutex released, so a hook may call AddShutdownHook
      // without deadlock; the function it adds first runs at the next shutdown.
      hooks = s.hooks;
    }
    for (auto& hook : hooks) {
      try {
        hook();
      } catch (...) {
        // A failing hook must not stop the shutdown.
      }
    }
    // Declared outside the inner block so that the references it receives from the registry are
    // released after the state mutex is unlocked.
    std::vector<std::shared_ptr<oxl::system::VirtualDevice>> ended;
    {
      std::lock_guard lock(s.mutex);
      ended = s.registry.Clear();
      s.devices.clear();
    }
  });
}

// Returns 0 or an error code, and sets `count` to the number of matching devices even when the
// array is too small. With three matches and a capacity of 2, two handles are written and `count`
// is 3. Passing null with capacity 0 therefore asks for the size needed.
int SystemListDevices(Device* devices, unsigned long capacity, unsigned long* count,
                      SystemListDeviceType::Enum type) {
  return oxl::testing::Traced("SystemListDevices", [&]() -> int {
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemListDevices", {{"devices", oxl::testing::PointerJson(devices)},
                                                 {"capacity", capacity},
                                                 {"count", oxl::testing::PointerJson(count)},
                                                 {"type", static_cast<std::uint32_t>(type)}});
      if (auto s = oxl::testing::TakeResult("SystemListDevices")) {
        if (s->contains("out")) {
          const nlohmann::json& out = s->at("out");
          oxl::testing::WriteScriptedOut(*s, "count", count);
          if (out.contains("devices") && out.at("devices").is_array() && devices != nullptr) {
            const nlohmann::json& list = out.at("devices");
            // A scripted list longer than the caller's array is cut at `capacity`, so a script
            // cannot write past its end.
            for (std::size_t i = 0; i < list.size() && i < capacity; ++i)
              devices[i] = oxl::testing::ScriptedValue<Device>(list.at(i));
          }
        }
        return oxl::testing::ScriptedReturn<int>(*s);
      }
    }
    using namespace oxl::core;
    if (count == nullptr)
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument, "SystemListDevices: count must not be null");
    *count = 0;
    if (devices == nullptr && capacity > 0)
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument,
                  "SystemListDevices: devices is null but capacity is " + std::to_string(capacity));
    if (!oxl::system::ValidListType(static_cast<std::uint32_t>(type)))
      return Fail(static_cast<int>(kInvalidArgument), kInvalidArgument,
                  "SystemListDevices: unknown device type " + std::to_string(static_cast<std::uint32_t>(type)) +
                      " (USB = 1, GigE = 2, All = 3)");
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (!s.initialized)
      return Fail(static_cast<int>(kNotInitialized), kNotInitialized,
                  "SystemListDevices: the library is not started (call SystemInit first)");
    unsigned long n = 0;
    for (auto& entry : s.devices) {
      // USB = 1 and GigE = 2 are separate bits and All = 3 has both, so one mask test serves all
      // three filters.
      if ((entry.device->description.port_type & static_cast<std::uint32_t>(type)) == 0) continue;
      // HandleOf runs only for entries that fit, so a pure counting call issues no new handle to a
      // device whose handle was ended.
      if (n < capacity) devices[n] = oxl::core::MakeHandle<Device>(oxl::system::HandleOf(s, entry));
      ++n;
    }
    *count = n;
    return 0;
  });
}

// Failure is reported as an empty handle, with the reason in the thread's last error.
Device SystemFindDevice(const char* serial_number) {
  return oxl::testing::Traced("SystemFindDevice", [&]() -> Device {
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemFindDevice", {{"serial", oxl::testing::TextJson(serial_number)}});
      if (auto s = oxl::testing::TakeResult("SystemFindDevice"))
        return oxl::testing::ScriptedReturn<Device>(*s);
    }
    using namespace oxl::core;
    if (serial_number == nullptr)
      return Fail(Device{}, kInvalidArgument, "SystemFindDevice: the serial number must not be null");
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (!s.initialized)
      return Fail(Device{}, kNotInitialized, "SystemFindDevice: the library is not started (call SystemInit first)");
    // The match is exact, including case, and the first device in list order wins. A null argument
    // has to be refused earlier because comparing a std::string with a null pointer is undefined.
    for (auto& entry : s.devices)
      if (entry.device->description.serial == serial_number)
        return oxl::core::MakeHandle<Device>(oxl::system::HandleOf(s, entry));
    return Fail(Device{}, kNotFound,
                std::string("SystemFindDevice: no device has the serial number \"") + serial_number + "\"");
  });
}

const char* SystemListDeviceType::ToString(SystemListDeviceType::Enum type) {
  return oxl::testing::Traced("SystemListDeviceType::ToString", [&]() -> const char* {
    if (oxl::testing::Enabled()) {
      oxl::testing::Record("SystemListDeviceType::ToString", {{"type", static_cast<std::uint32_t>(type)}});
      if (auto s = oxl::testing::TakeResult("SystemListDeviceType::ToString"))
        return oxl::testing::ScriptedReturn<const char*>(*s);
    }
    // There is no default case: a value outside the enumerators, such as 0, drops out of the
    // switch and yields "Unknown" with the last error set, so the caller gets printable text
    // either way.
    switch (type) {
      case SystemListDeviceType::USB: return "USB";
      case SystemListDeviceType::GigE: return "GigE";
      case SystemListDeviceType::All: return "All";
    }
    return oxl::core::Fail("Unknown", oxl::core::kInvalidArgument,
                           "SystemListDeviceType::ToString: unknown device type " +
                               std::to_string(static_cast<std::uint32_t>(type)));
  });
}

}  // namespace OXL
