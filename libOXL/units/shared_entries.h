// The library entries that the one- and two-camera units (OXL::X1, OXL::X2)
// share: the same parameters, journal arguments, scripts and work. Each is
// written once here over the unit's handle type; x1.cpp and x2.cpp define
// their members with OXL_UNIT_SHARED_ENTRIES and keep only the entries that
// differ.
//
// Journal names are the members' qualified names ("X1::Open", "X2::Open"):
// the macro passes them as literals made from the class name. Arguments
// ("unit" is the called handle as [slot, generation]; records are objects of
// all their fields, see units/records_json.h; enumeration values are integers):
//   Destroy                  {"unit"}
//   Open, IsOpen, Close, IsValid, IsPhysicallyConnected          {"unit"}
//   Capture                  {"unit", "options": record}  with options
//                            {"unit"}                     without options
//   SetBandwidth             {"unit", "megabytes_per_second": number}
//   SetCustomTransformation  {"unit", "options": record}
//   GetCustomTransformation  {"unit", "options": record as it came in}
//   GetCameraResolution      {"unit", "size": record as it came in}
//   GetProjectorTemperature  {"unit", "celsius": pointer}
//   GetExposureTimeRange, GetGainRange, GetGammaRange
//                            {"unit", "min": pointer, "max": pointer}
//   GetPointMap, GetDepthMap, GetConfidenceMap                   {"unit"}
//   SaveEncodedImagesData, LoadSettingFromFile, SaveSettingToFile
//                            {"unit", "path": text}
//   AutoWhiteBalance         {"unit", "frames": int, "options": record, "roi": record}
//   SaveCaptureOptionParameters, LoadCaptureOptionParameters,
//   GetAutoNoiseRemovalSetting   {"unit", "options": record (as it came in)}
//   GetAutoCaptureSetting, GetAutoHdrCaptureSetting
//                            {"unit", "options": record (as it came in), "roi": record}
//   CheckRoi, AutoAdjustRoi  {"unit", "roi": record}
//   GetRoiRange              {"unit", "range": pointer}
//   OpenProtectiveCover, CloseProtectiveCover, ResetProtectiveCover,
//   OpenProtectiveCoverAsync, CloseProtectiveCoverAsync          {"unit"}
//   GetProtectiveCoverStatus {"unit", "status": int as it came in}
//
// Scripts: "return" is the result, decoded as everywhere in the library
// (bool: true, false or a number, non-zero being true; a handle as
// [slot, generation] for the result getters; a ROI record for AutoAdjustRoi;
// any value for the void entries Close and Destroy, which then do nothing).
// "out" values by name: "options" (record fields; named fields only), "size",
// "celsius", "min", "max", "range" (ROIRange fields), "status" (int), and for
// Destroy "unit" (the handle written back into the caller's variable).
//
// Destroy leaves the caller's handle as it was: it is stale from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "OXL/X1.h"
#include "OXL/X2.h"
#include "core/handle_access.h"
#include "units/calls.h"
#include "units/capture.h"
#include "units/entry.h"
#include "units/roi.h"
#include "units/settings_file.h"

// The names the entries of both units use (through `using namespace
// oxl::units::entry`).
namespace oxl::units::entry {
namespace calls = oxl::units::calls;
namespace core = oxl::core;
namespace units = oxl::units;
}  // namespace oxl::units::entry

namespace oxl::units {

// What differs between the unit kinds inside the shared entries.
template <typename Handle>
struct UnitTraits;
// The primary template has no definition, so using GetAutoHdrCaptureSetting with another handle
// type fails to compile until that type gets a specialization of its own.
template <>
struct UnitTraits<OXL::X1> {
  static constexpr int kHdrScanTimesMax = 4;  // per HDR exposure
};
template <>
struct UnitTraits<OXL::X2> {
  // GetAutoHdrCaptureSetting hands this value on, so the one shared entry works with 4 for X1 and
  // with 8 for X2.
  static constexpr int kHdrScanTimesMax = 8;
};

// Holds no state: the functions are static and take the handle they were called on. An entry
// normally gives entry::Shell its call name, the handle and three callables: one builds the
// journal arguments, one writes scripted outputs, one does the work on the unit. Plain,
// FillRecord, Propose, Range, Get, WithPath and Cover preset parts of this for groups of similar
// entries; Destroy and IsValid use Traced and Hook directly. Unit is derived from the return type
// of Find, which is not called for it, so the handle type alone fixes the unit type.
template <typename Handle>
struct SharedEntries {
  using CaptureOptions = typename Handle::CaptureOptions;
  using TransformOptions = typename Handle::CustomTransformOptions;
  using Unit = typename decltype(Find(std::declval<const Handle&>(), nullptr))::element_type;
  using json = nlohmann::json;

  // The end of Create: registers a unit just made (null: made none, the
  // error is set) and gives its handle.
  static Handle Register(std::shared_ptr<Unit> unit, const char* call) {
    if (!unit) return Handle{};
    EnsureShutdownHook();
    // From here on the unit can be found through its id. A zero id means that it was not added.
    const auto id = UnitsOf(Handle{}).Add(unit);
    if (id.IsZero()) return core::Fail(Handle{}, core::kOutOfMemory, std::string(call) + ": too many units");
    // Tested after Add and not before it: a stop that came earlier is seen here, and one that
    // comes later finds the unit already registered. With the test first, a stop between the two
    // steps would go unnoticed.
    if (!system::IsInitialized()) {  // the library stopped meanwhile
      // The unit leaves the registry before it is ended, so that no new lookup can reach a unit
      // that is shutting down.
      UnitsOf(Handle{}).Remove(id);
      EndUnit(*unit);
      return core::Fail(Handle{}, core::kNotInitialized, std::string(call) + ": the library is not started");
    }
    return core::MakeHandle<Handle>(id);
  }

  static void Destroy(const char* call, Handle& handle) {
    oxl::testing::Traced(call, [&] {
      // A json built from one name and value in double braces becomes an object with one entry,
      // here {"unit": ...}; the other entries build their arguments in the same way. A scripted
      // call returns inside this block, so the registry is not touched and the real unit stays
      // registered.
      if (auto s = entry::Hook(call, [&] { return json{{"unit", entry::H(handle)}}; })) {
        entry::WriteHandle(entry::Out(*s, "unit"), handle);
        return;
      }
      // Remove hands over the unit it took out, so the unit is ended after its handle has stopped
      // working. The caller's handle keeps its value, so a second Destroy finds nothing here and
      // goes to Find, which is called just for the error it sets.
      if (auto found = UnitsOf(handle).Remove(core::IdOf(handle)))
        EndUnit(*found);
      else
        Find(handle, call);  // sets the reason
    });
  }

  // A query: never touches the last error.
  static bool IsValid(const char* call, const Handle& self) {
    // Asks the registry with Contains and not with Find, because Find sets an error for a handle
    // it cannot resolve, while here a stale handle is an ordinary answer of false.
    return oxl::testing::Traced(call, [&] {
      if (auto s = entry::Hook(call, [&] { return json{{"unit", entry::H(self)}}; }))
        return oxl::testing::ScriptedReturn<bool>(*s);
      return UnitsOf(self).Contains(core::IdOf(self));
    });
  }

  // Entries whose only argument is the unit.
  template <typename R, typename Work>
  static R Plain(const char* call, const Handle& self, Work&& work) {
    // The caller names R, and Work is deduced from the callable. R may be void, as in Close, whose
    // work returns nothing. Entries with arguments to journal or outputs to script cannot use this
    // helper and go to Shell themselves or through another one.
    return entry::Shell<R>(call, self, entry::NoArgs, entry::NoOuts, std::forward<Work>(work));
  }

  // The calls:: prefix matters in the entries below: inside this struct a plain Open would name
  // the member itself, which hides a function of the same name at namespace scope.
  static bool Open(const char* call, const Handle& self) {
    return Plain<bool>(call, self, [](Unit& u) { return calls::Open(u); });
  }
  static bool IsOpen(const char* call, const Handle& self) {
    return Plain<bool>(call, self, [](Unit& u) { return calls::IsOpen(u); });
  }
  static void Close(const char* call, const Handle& self) {
    Plain<void>(call, self, [](Unit& u) { calls::Close(u); });
  }
  static bool IsPhysicallyConnected(const char* call, const Handle& self) {
    return Plain<bool>(call, self, [](Unit& u) { return calls::IsPhysicallyConnected(u); });
  }

  // The options given are used for this capture. They are journalled in full, which is what tells
  // the two overloads apart in the journal, as both run under the same call name.
  static bool Capture(const char* call, const Handle& self, const CaptureOptions& options) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"options", ToJson(options)}}; }, entry::NoOuts,
        [&](Unit& u) { return calls::Capture(u, options, call); });
  }
  // The options are fetched inside the work, because the unit is known only there. They are
  // therefore the ones current when the work runs, and the journal does not show them.
  static bool Capture(const char* call, const Handle& self) {
    return Plain<bool>(call, self, [&](Unit& u) { return calls::Capture(u, calls::CurrentOptions(u), call); });
  }

  // Widening the float to double is exact, so the journal shows the value really held: 0.1f
  // appears as 0.10000000149011612 and not as 0.1.
  static bool SetBandwidth(const char* call, const Handle& self, float megabytes_per_second) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"megabytes_per_second", static_cast<double>(megabytes_per_second)}}; },
        entry::NoOuts, [&](Unit& u) { return calls::SetBandwidth(u, megabytes_per_second, call); });
  }

  // The record is input only, so the journal gets it and a script has no output to write.
  // GetCustomTransformation is the counterpart that fills a record.
  static bool SetCustomTransformation(const char* call, const Handle& self, const TransformOptions& options) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"options", ToJson(options)}}; }, entry::NoOuts,
        [&](Unit& u) { return calls::SetCustomTransformation(u, options, call); });
  }

  // Entries that fill one record (journalled as it came in, scripted by name).
  template <typename Record, typename Work>
  static bool FillRecord(const char* call, const Handle& self, const char* name, Record& record, Work&& work) {
    // The one name serves as the journal key and as the name of the scripted output, so the two
    // cannot drift apart: "size" gives {"size": ...} in the journal and is looked up as "size" in
    // the script. The record is captured by reference and read when the arguments are built, which
    // has to happen before the work overwrites it if the journal is to show the values that came
    // in.
    return entry::Shell<bool>(
        call, self, [&] { return json{{name, ToJson(record)}}; },
        [&](const json& s) { entry::WriteRecord(entry::Out(s, name), record); }, std::forward<Work>(work));
  }

  // The work captures the same record that FillRecord was given, so the real call and a script
  // both write into the caller's variable.
  static bool GetCustomTransformation(const char* call, const Handle& self, TransformOptions& options) {
    return FillRecord(call, self, "options", options,
                      [&](Unit& u) { return calls::GetCustomTransformation(u, options); });
  }
  static bool GetCameraResolution(const char* call, const Handle& self, OXL::Size& size) {
    return FillRecord(call, self, "size", size, [&](Unit& u) {
      // Copied straight from the unit, and the work itself has no way to fail. It is the same
      // resolution from which AutoAdjustRoi and GetRoiRange derive their limits.
      size = u.resolution;
      return true;
    });
  }
  // Goes to Shell directly and not through FillRecord: the record is const here, and a script must
  // have no way to write into it.
  static bool SaveCaptureOptionParameters(const char* call, const Handle& self, const CaptureOptions& options) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"options", ToJson(options)}}; }, entry::NoOuts,
        [&](Unit& u) { return calls::SaveCaptureOptions(u, options, call); });
  }
  static bool LoadCaptureOptionParameters(const char* call, const Handle& self, CaptureOptions& options) {
    return FillRecord(call, self, "options", options, [&](Unit& u) {
      // With nothing stored the caller gets a default record and the result is still true, so true
      // does not show that options were ever saved. Whatever the caller had in the record is
      // replaced as a whole.
      options = StoredOptions(u).value_or(CaptureOptions{});
      return true;
    });
  }
  // Unlike in LoadCaptureOptionParameters, the record is not replaced here: the work passes it on
  // with the caller's values still in it.
  static bool GetAutoNoiseRemovalSetting(const char* call, const Handle& self, CaptureOptions& options) {
    return FillRecord(call, self, "options", options,
                      [&](Unit& u) { return calls::AutoNoiseRemovalSetting(u, options, call); });
  }

  // Entries that propose options for a region of interest.
  template <typename Work>
  static bool Propose(const char* call, const Handle& self, CaptureOptions& options, const OXL::ROI& roi, Work&& work) {
    // Differs from FillRecord in that the journal also gets the region, which is input only; a
    // script can write "options" but not "roi". Work returns bool and is expected to fill the
    // record that was passed as options, which it captures itself.
    return entry::Shell<bool>(
        call, self, [&] { return json{{"options", ToJson(options)}, {"roi", ToJson(roi)}}; },
        [&](const json& s) { entry::WriteRecord(entry::Out(s, "options"), options); }, std::forward<Work>(work));
  }
  // The region is handed on as it came, without being checked or adjusted in this entry.
  static bool GetAutoCaptureSetting(const char* call, const Handle& self, CaptureOptions& options,
                                    const OXL::ROI& roi) {
    return Propose(call, self, options, roi, [&](Unit& u) { return calls::AutoCaptureSetting(u, options, roi, call); });
  }
  // The only entry here whose work depends on UnitTraits; the limit is fixed at compile time by
  // the handle type.
  static bool GetAutoHdrCaptureSetting(const char* call, const Handle& self, CaptureOptions& options,
                                       const OXL::ROI& roi) {
    return Propose(call, self, options, roi, [&](Unit& u) {
      return calls::AutoHdrCaptureSetting(u, options, roi, UnitTraits<Handle>::kHdrScanTimesMax, call);
    });
  }

  static bool AutoWhiteBalance(const char* call, const Handle& self, int frames, const CaptureOptions& options,
                               const OXL::ROI& roi) {
    // Three inputs and no output: the entry gives just a bool, and the options are const, so a
    // script can set the result and nothing else.
    return entry::Shell<bool>(
        call, self,
        [&] { return json{{"frames", frames}, {"options", ToJson(options)}, {"roi", ToJson(roi)}}; },
        entry::NoOuts, [&](Unit& u) {
          // The options are checked for use in a 2D capture before Compose sees them. On a problem
          // the work ends with the result of Report, and no white balancing is started.
          if (auto problem = CheckOptions(u, options, OptionUse::Capture2D)) return Report(*problem, call);
          // The units:: prefix is needed because a plain AutoWhiteBalance would name this member.
          // Compose gets a default transformation and not the one stored in the unit, so a custom
          // transformation that was set earlier is not passed into this call.
          return units::AutoWhiteBalance(u, Compose(u, options, TransformOptions{}), frames, roi, call);
        });
  }

  // The journal holds the address of the variable and not its value, so a caller may pass a float
  // that was not set before. The records of FillRecord are different: their contents are read for
  // the journal.
  static bool GetProjectorTemperature(const char* call, const Handle& self, float& celsius) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"celsius", entry::P(&celsius)}}; },
        [&](const json& s) { entry::Write(entry::Out(s, "celsius"), celsius); },
        [&](Unit& u) {
          // The reading is converted to float to suit the caller's variable. The work then returns
          // true without judging the value.
          celsius = static_cast<float>(u.side->thermal.Projector());
          return true;
        });
  }

  // Entries that give a range through two out-pointers.
  template <typename T, typename Work>
  static bool Range(const char* call, const Handle& self, T* min, T* max, Work&& work) {
    // Neither pointer is dereferenced here: the journal, the script outputs through WriteTo, and
    // the work get them as they came, null included. T is deduced from both pointers, so the two
    // must point to the same type.
    return entry::Shell<bool>(
        call, self, [&] { return json{{"min", entry::P(min)}, {"max", entry::P(max)}}; },
        [&](const json& s) {
          entry::WriteTo(entry::Out(s, "min"), min);
          entry::WriteTo(entry::Out(s, "max"), max);
        },
        std::forward<Work>(work));
  }
  // The unit parameter is unnamed because the range does not depend on the unit, yet the call
  // still goes through Shell with the handle like the other entries.
  static bool GetExposureTimeRange(const char* call, const Handle& self, int* min_ms, int* max_ms) {
    return Range(call, self, min_ms, max_ms, [&](Unit&) { return calls::GetExposureTimeRange(min_ms, max_ms, call); });
  }
  // The limits are constants shared by both unit kinds, so X1 and X2 give the same gain range. The
  // caller's pointers come first and the limits after them, in the order min, max.
  static bool GetGainRange(const char* call, const Handle& self, float* min, float* max) {
    return Range(call, self, min, max, [&](Unit&) { return calls::GetRange(min, max, kGainMin, kGainMax, call); });
  }
  // Works like GetGainRange, with the gamma constants in place of the gain constants.
  static bool GetGammaRange(const char* call, const Handle& self, float* min, float* max) {
    return Range(call, self, min, max, [&](Unit&) { return calls::GetRange(min, max, kGammaMin, kGammaMax, call); });
  }

  // The result getters.
  template <typename Result>
  static Result Get(const char* call, const Handle& self, Result Results::*member, bool (*alive)(const Result&),
                    const char* what) {
    // The member pointer picks one map out of Results, alive is the test for that type of map, and
    // what is the text that names it. Result is deduced from member and alive together, so pairing
    // the point map with the depth map's test does not compile. The calls:: prefix keeps the
    // function Result apart from the template parameter of the same name.
    return Plain<Result>(call, self, [&](Unit& u) { return calls::Result(u, member, alive, what, call); });
  }
  // Here Result is deduced as OXL::PointMap from both the member and the test. The two getters
  // below differ from this one just in the member, the test and the text.
  static OXL::PointMap GetPointMap(const char* call, const Handle& self) {
    return Get(call, self, &Results::points, &calls::PointMapAlive, "point map");
  }
  static OXL::DepthMap GetDepthMap(const char* call, const Handle& self) {
    return Get(call, self, &Results::depth, &calls::DepthMapAlive, "depth map");
  }
  static OXL::ConfidenceMap GetConfidenceMap(const char* call, const Handle& self) {
    return Get(call, self, &Results::confidence, &calls::ConfidenceMapAlive, "confidence map");
  }

  // Entries that take a path.
  template <typename Work>
  static bool WithPath(const char* call, const Handle& self, const char* path, Work&& work) {
    // The path is turned into a journal value by entry::Text, while the work gets the raw pointer
    // through its own capture. No null test is made here; SaveSettings and LoadSettings make their
    // own and refuse a null path with kInvalidArgument.
    return entry::Shell<bool>(
        call, self, [&] { return json{{"path", entry::Text(path)}}; }, entry::NoOuts, std::forward<Work>(work));
  }
  static bool SaveEncodedImagesData(const char* call, const Handle& self, const char* path) {
    return WithPath(call, self, path, [&](Unit& u) { return SaveEncodedImages(u, path, call); });
  }
  // The type of the unit picks the LoadSettings overload, for X1Unit or X2Unit. A file that is
  // refused leaves the unit's settings unchanged and gives false.
  static bool LoadSettingFromFile(const char* call, const Handle& self, const char* path) {
    return WithPath(call, self, path, [&](Unit& u) { return LoadSettings(u, path, call); });
  }
  // The overload is again picked by the unit's type; the X1 one also writes the camera and the
  // white balance.
  static bool SaveSettingToFile(const char* call, const Handle& self, const char* path) {
    return WithPath(call, self, path, [&](Unit& u) { return SaveSettings(u, path, call); });
  }

  // The region is taken by value and only judged: the caller learns whether it is accepted but
  // gets no corrected region back. AutoAdjustRoi is the entry for that.
  static bool CheckRoi(const char* call, const Handle& self, OXL::ROI roi) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"roi", ToJson(roi)}}; }, entry::NoOuts,
        [&](Unit& u) { return calls::CheckRoi(u, roi, call); });
  }
  // The region comes back as the result, and the caller's own variable stays as it was because the
  // parameter is a copy. By the steps given in roi.h, x 13 becomes 8 and width 101 becomes 104,
  // provided the image is large enough. The limits are worked out from the unit's resolution on
  // each call.
  static OXL::ROI AutoAdjustRoi(const char* call, const Handle& self, OXL::ROI roi) {
    return entry::Shell<OXL::ROI>(
        call, self, [&] { return json{{"roi", ToJson(roi)}}; }, entry::NoOuts,
        [&](Unit& u) { return AdjustRoi(roi, RoiRangeFor(u.resolution)); });
  }
  // The range is output only, so the journal shows its address and not its contents, in contrast
  // to FillRecord. That is why this entry goes to Shell itself.
  static bool GetRoiRange(const char* call, const Handle& self, OXL::ROIRange& range) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"range", entry::P(&range)}}; },
        [&](const json& s) { entry::WriteRecord(entry::Out(s, "range"), range); },
        [&](Unit& u) {
          // Uses the same function as AutoAdjustRoi, so the range reported here is the one that
          // regions are adjusted to.
          range = RoiRangeFor(u.resolution);
          return true;
        });
  }

  // The protective cover: `act` runs on the cover of an open unit.
  template <typename Act>
  static bool Cover(const char* call, const Handle& self, Act&& act) {
    // CoverOf gives null when the unit's cover cannot be used, and then the result is false and
    // act does not run. act has to return something that converts to bool.
    return Plain<bool>(call, self, [&](Unit& u) {
      ProtectiveCover* cover = calls::CoverOf(u, true, call);
      return cover && act(*cover);
    });
  }
  // What the cover's Open returns goes through CoverResult together with the call name, which
  // makes it the bool of this entry. The close entry and both Async entries follow the same
  // pattern and differ in the cover method they run.
  static bool OpenProtectiveCover(const char* call, const Handle& self) {
    return Cover(call, self, [&](ProtectiveCover& c) { return calls::CoverResult(c.Open(), call); });
  }
  static bool CloseProtectiveCover(const char* call, const Handle& self) {
    return Cover(call, self, [&](ProtectiveCover& c) { return calls::CoverResult(c.Close(), call); });
  }
  // Needs no call name in its inner callable, because Reset gives no result to convert. True
  // therefore means that a cover was found and Reset was called on it, not that a particular state
  // was reached.
  static bool ResetProtectiveCover(const char* call, const Handle& self) {
    return Cover(call, self, [](ProtectiveCover& c) {
      c.Reset();
      return true;
    });
  }
  // Calls OpenAsync in place of Open, and the value it returns is converted in the same way.
  // GetProtectiveCoverStatus is the entry for asking about the cover afterwards.
  static bool OpenProtectiveCoverAsync(const char* call, const Handle& self) {
    return Cover(call, self, [&](ProtectiveCover& c) { return calls::CoverResult(c.OpenAsync(), call); });
  }
  static bool CloseProtectiveCoverAsync(const char* call, const Handle& self) {
    return Cover(call, self, [&](ProtectiveCover& c) { return calls::CoverResult(c.CloseAsync(), call); });
  }
  // Does not use Cover, for two reasons: it has an output to journal and to script, and it asks
  // CoverOf with the flag false where Cover passes true.
  static bool GetProtectiveCoverStatus(const char* call, const Handle& self, OXL::ProtectiveCoverStatus& status) {
    return entry::Shell<bool>(
        call, self, [&] { return json{{"status", entry::Enum(status)}}; },
        [&](const json& s) {
          // A scripted status is taken only if it is stored as an unsigned number, which is how
          // the JSON parser keeps 0 or 2. A value such as -1, 1.5 or a text leaves the caller's
          // status as it was, without an error from this line.
          if (const json* v = entry::Out(s, "status"); v && v->is_number_unsigned())
            status = oxl::testing::ScriptedValue<OXL::ProtectiveCoverStatus>(*v);
        },
        [&](Unit& u) {
          // Without a cover the work returns false before the assignment, so the caller's status
          // keeps its earlier value and must not be read as an answer.
          ProtectiveCover* cover = calls::CoverOf(u, false, call);
          if (!cover) return false;
          status = cover->Status();
          return true;
        });
  }
};

}  // namespace oxl::units

// Defines the shared members of unit class `Class` (X1 or X2) in namespace OXL.
#define OXL_UNIT_SHARED_ENTRIES(Class)                                                                            \
  using Class##Shared = ::oxl::units::SharedEntries<Class>;                                                       \
  void Class::Destroy(Class& unit) { Class##Shared::Destroy(#Class "::Destroy", unit); }                          \
  bool Class::Open() { return Class##Shared::Open(#Class "::Open", *this); }                                      \
  bool Class::IsOpen() { return Class##Shared::IsOpen(#Class "::IsOpen", *this); }                                \
  void Class::Close() { Class##Shared::Close(#Class "::Close", *this); }                                          \
  bool Class::IsValid() { return Class##Shared::IsValid(#Class "::IsValid", *this); }                             \
  bool Class::IsPhysicallyConnected() {                                                                           \
    return Class##Shared::IsPhysicallyConnected(#Class "::IsPhysicallyConnected", *this);                         \
  }                                                                                                               \
  bool Class::Capture(const CaptureOptions& options) {                                                            \
    return Class##Shared::Capture(#Class "::Capture", *this, options);                                            \
  }                                                                                                               \
  bool Class::Capture() { return Class##Shared::Capture(#Class "::Capture", *this); }                             \
  bool Class::SetBandwidth(float megabytes_per_second) {                                                          \
    return Class##Shared::SetBandwidth(#Class "::SetBandwidth", *this, megabytes_per_second);                     \
  }                                                                                                               \
  bool Class::SetCustomTransformation(const CustomTransformOptions& options) {                                    \
    return Class##Shared::SetCustomTransformation(#Class "::SetCustomTransformation", *this, options);            \
  }                                                                                                               \
  bool Class::GetCustomTransformation(CustomTransformOptions& options) {                                          \
    return Class##Shared::GetCustomTransformation(#Class "::GetCustomTransformation", *this, options);            \
  }                                                                                                               \
  bool Class::GetCameraResolution(Size& size) {                                                                   \
    return Class##Shared::GetCameraResolution(#Class "::GetCameraResolution", *this, size);                       \
  }                                                                                                               \
  bool Class::GetProjectorTemperature(float& celsius) {                                                           \
    return Class##Shared::GetProjectorTemperature(#Class "::GetProjectorTemperature", *this, celsius);            \
  }                                                                                                               \
  bool Class::GetExposureTimeRange(int* min_ms, int* max_ms) {                                                    \
    return Class##Shared::GetExposureTimeRange(#Class "::GetExposureTimeRange", *this, min_ms, max_ms);           \
  }                                                                                                               \
  bool Class::GetGainRange(float* min, float* max) {                                                              \
    return Class##Shared::GetGainRange(#Class "::GetGainRange", *this, min, max);                                 \
  }                                                                                                               \
  bool Class::GetGammaRange(float* min, float* max) {                                                             \
    return Class##Shared::GetGammaRange(#Class "::GetGammaRange", *this, min, max);                               \
  }                                                                                                               \
  PointMap Class::GetPointMap() { return Class##Shared::GetPointMap(#Class "::GetPointMap", *this); }             \
  DepthMap Class::GetDepthMap() { return Class##Shared::GetDepthMap(#Class "::GetDepthMap", *this); }             \
  ConfidenceMap Class::GetConfidenceMap() {                                                                       \
    return Class##Shared::GetConfidenceMap(#Class "::GetConfidenceMap", *this);                                   \
  }                                                                                                               \
  bool Class::SaveEncodedImagesData(const char* path) {                                                           \
    return Class##Shared::SaveEncodedImagesData(#Class "::SaveEncodedImagesData", *this, path);                   \
  }                                                                                                               \
  bool Class::AutoWhiteBalance(int frames, const CaptureOptions& options, const ROI& roi) {                       \
    return Class##Shared::AutoWhiteBalance(#Class "::AutoWhiteBalance", *this, frames, options, roi);             \
  }                                                                                                               \
  bool Class::SaveCaptureOptionParameters(const CaptureOptions& options) {                                        \
    return Class##Shared::SaveCaptureOptionParameters(#Class "::SaveCaptureOptionParameters", *this, options);    \
  }                                                                                                               \
  bool Class::LoadCaptureOptionParameters(CaptureOptions& options) {                                              \
    return Class##Shared::LoadCaptureOptionParameters(#Class "::LoadCaptureOptionParameters", *this, options);    \
  }                                                                                                               \
  bool Class::GetAutoCaptureSetting(CaptureOptions& options, const ROI& roi) {                                    \
    return Class##Shared::GetAutoCaptureSetting(#Class "::GetAutoCaptureSetting", *this, options, roi);           \
  }                                                                                                               \
  bool Class::GetAutoHdrCaptureSetting(CaptureOptions& options, const ROI& roi) {                                 \
    return Class##Shared::GetAutoHdrCaptureSetting(#Class "::GetAutoHdrCaptureSetting", *this, options, roi);     \
  }                                                                                                               \
  bool Class::GetAutoNoiseRemovalSetting(CaptureOptions& options) {                                               \
    return Class##Shared::GetAutoNoiseRemovalSetting(#Class "::GetAutoNoiseRemovalSetting", *this, options);      \
  }                                                                                                               \
  bool Class::LoadSettingFromFile(const char* path) {                                                             \
    return Class##Shared::LoadSettingFromFile(#Class "::LoadSettingFromFile", *this, path);                       \
  }                                                                                                               \
  bool Class::SaveSettingToFile(const char* path) {                                                               \
    return Class##Shared::SaveSettingToFile(#Class "::SaveSettingToFile", *this, path);                           \
  }                                                                                                               \
  bool Class::CheckRoi(ROI roi) { return Class##Shared::CheckRoi(#Class "::CheckRoi", *this, roi); }              \
  ROI Class::AutoAdjustRoi(ROI roi) { return Class##Shared::AutoAdjustRoi(#Class "::AutoAdjustRoi", *this, roi); } \
  bool Class::GetRoiRange(ROIRange& range) {                                                                      \
    return Class##Shared::GetRoiRange(#Class "::GetRoiRange", *this, range);                                      \
  }                                                                                                               \
  bool Class::OpenProtectiveCover() {                                                                             \
    return Class##Shared::OpenProtectiveCover(#Class "::OpenProtectiveCover", *this);                             \
  }                                                                                                               \
  bool Class::CloseProtectiveCover() {                                                                            \
    return Class##Shared::CloseProtectiveCover(#Class "::CloseProtectiveCover", *this);                           \
  }                                                                                                               \
  bool Class::ResetProtectiveCover() {                                                                            \
    return Class##Shared::ResetProtectiveCover(#Class "::ResetProtectiveCover", *this);                           \
  }                                                                                                               \
  bool Class::OpenProtectiveCoverAsync() {                                                                        \
    return Class##Shared::OpenProtectiveCoverAsync(#Class "::OpenProtectiveCoverAsync", *this);                   \
  }                                                                                                               \
  bool Class::CloseProtectiveCoverAsync() {                                                                       \
    return Class##Shared::CloseProtectiveCoverAsync(#Class "::CloseProtectiveCoverAsync", *this);                 \
  }                                                                                                               \
  bool Class::GetProtectiveCoverStatus(ProtectiveCoverStatus& status) {                                           \
    return Class##Shared::GetProtectiveCoverStatus(#Class "::GetProtectiveCoverStatus", *this, status);           \
  }
