// Call tracing (OXL_LOG): one JSON line per library call with its arguments,
// result, error and duration; nothing when off; a bad target warns once and
// logs nothing; long values are cut; lines of concurrent calls stay whole.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXL/X1.h"
#include "testing/call_trace.h"
#include "test_system_fixture.h"

using namespace oxl_test;
using nlohmann::json;
namespace t = oxl::testing;

namespace {

// Runs each test with its own log file and with tracing off at both ends. A test starts the trace
// itself, makes its calls, stops the trace and then reads the file back through Lines.
class CallTraceTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // Stopped before the file is removed, so that no trace still running writes to the old file.
    t::StopTrace();
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    // Tracing ends before the base class cleans up, so calls made there are not logged.
    t::StopTrace();
    std::filesystem::remove(path_);
    SystemTest::TearDown();
  }

  // The logged lines, each parsed (a line that is not one JSON object, or
  // not valid UTF-8, fails the test).
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions off, a bad line gives a discarded value instead of a throw, and the check
      // below can print the line.
      json parsed = json::parse(line, nullptr, false);
      // EXPECT rather than ASSERT, as gtest's ASSERT macros cannot be used in a function that
      // returns a value.
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
      EXPECT_TRUE(parsed.is_object()) << line;
      lines.push_back(std::move(parsed));
    }
    return lines;
  }

  // Gives the first line of that call, or null. The pointer leads into `lines`, so the vector must
  // outlive it and stay unchanged.
  static const json* Find(const std::vector<json>& lines, const std::string& call) {
    for (const json& line : lines)
      if (line.value("call", "") == call) return &line;
    return nullptr;
  }

  // The process id keeps test processes that run side by side from sharing one log.
  std::string path_ =
      (std::filesystem::temp_directory_path() / ("oxl_trace_" + std::to_string(::getpid()) + ".log")).string();
};

TEST_F(CallTraceTest, EachCallLogsArgumentsResultErrorAndDuration) {
  ASSERT_TRUE(t::StartTrace(path_.c_str()));
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device device = OXL::SystemFindDevice(kUsb);
  OXL::X1 x1 = OXL::X1::Create(device, OXL::CameraID_0);
  ASSERT_TRUE(x1.IsValid());
  EXPECT_FALSE(OXL::X1().Open());  // fails: an empty handle
  // Read straight after the failing Open; the later checks compare with these copies.
  const int code = OXL::GetLastError();
  const std::string message = OXL::GetLastErrorMessage();
  EXPECT_TRUE(x1.IsValid());  // traced successes leave the last error as it was
  EXPECT_EQ(OXL::GetLastError(), code);
  EXPECT_EQ(OXL::GetLastErrorMessage(), message);
  OXL::X1::Destroy(x1);
  // Stopped before the handles are taken apart and the file is read, so the log holds just the
  // calls above.
  t::StopTrace();

  const std::vector<json> lines = Lines();
  const auto device_json = json::array({oxl::core::IdOf(device).slot, oxl::core::IdOf(device).generation});
  const auto unit_json = json::array({oxl::core::IdOf(x1).slot, oxl::core::IdOf(x1).generation});
  struct Expected {
    std::string call;
    json args;
    json result;
    bool failed;
  };
  // A handle is logged as [slot, generation], so the empty unit of the failing Open is [0, 0].
  // Destroy returns nothing and logs null. IsValid was called twice with the same outcome; Find
  // takes the first line.
  const std::vector<Expected> table = {
      {"SystemInit", json::object(), true, false},
      {"SystemFindDevice", {{"serial", kUsb}}, device_json, false},
      {"X1::Create", {{"device", device_json}, {"camera", OXL::CameraID_0}}, unit_json, false},
      {"X1::IsValid", {{"unit", unit_json}}, true, false},
      {"X1::Open", {{"unit", {0, 0}}}, false, true},
      {"X1::Destroy", {{"unit", unit_json}}, nullptr, false},
  };
  for (const Expected& e : table) {
    const json* line = Find(lines, e.call);
    // ASSERT, because the checks below read through the pointer.
    ASSERT_NE(line, nullptr) << e.call;
    EXPECT_EQ(line->at("args"), e.args) << e.call;
    EXPECT_EQ(line->at("result"), e.result) << e.call;
    ASSERT_TRUE(line->contains("duration_ms")) << e.call;
    EXPECT_GE(line->at("duration_ms").get<double>(), 0.0) << e.call;
    EXPECT_TRUE(line->at("time").is_string()) << e.call;
    EXPECT_TRUE(line->at("thread").is_number_integer()) << e.call;
    // The key is there only for a failed call: a success has no "error", not even an empty one.
    EXPECT_EQ(line->contains("error"), e.failed) << e.call;
    if (e.failed) {
      EXPECT_EQ(line->at("error").at("code"), code) << e.call;
      EXPECT_EQ(line->at("error").at("message"), message) << e.call;
    }
  }
  // the rendering of X1::Create takes a measurable time
  EXPECT_GT(Find(lines, "X1::Create")->at("duration_ms").get<double>(), 0.0);
}

TEST_F(CallTraceTest, NothingIsLoggedWhenOffAndTheJournalStaysItsOwn) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::SystemFindDevice(kUsb);
  EXPECT_FALSE(t::Tracing());
  EXPECT_FALSE(std::filesystem::exists(path_));

  // tracing alone journals nothing; the journal alone logs nothing
  oxl_test_reset();
  // The journal is switched off first, so that the next lookup is seen by the trace alone.
  oxl_test_enable(0);
  ASSERT_TRUE(t::StartTrace(path_.c_str()));
  OXL::SystemFindDevice(kUsb);
  EXPECT_EQ(json::parse(oxl_test_journal()).size(), 0u);
  t::StopTrace();
  oxl_test_enable(1);
  OXL::SystemFindDevice(kGigE);
  EXPECT_EQ(json::parse(oxl_test_journal()).size(), 1u);
  const std::vector<json> lines = Lines();
  // Three lookups were made, but only the middle one ran under the trace. The serial checked next
  // tells it from the last one, which used kGigE.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("args").at("serial"), kUsb);
}

TEST_F(CallTraceTest, AnUnwritableTargetWarnsOnceAndLogsNothing) {
  // The parent folder does not exist, so the log cannot be created.
  const std::string bad = (std::filesystem::temp_directory_path() / "oxl_no_such_folder" / "calls.log").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(t::StartTrace(bad.c_str()));
  ASSERT_TRUE(OXL::SystemInit());
  OXL::SystemFindDevice(kUsb);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t::Tracing());
  // One line break for the failed start and two library calls: the warning comes once, not once
  // per call.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("OXL_LOG"), std::string::npos) << err;
  EXPECT_NE(err.find(bad), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST_F(CallTraceTest, LongAndMalformedValuesAreCutAndKeptValid) {
  ASSERT_TRUE(t::StartTrace(path_.c_str()));
  const std::string long_serial(100000, 'x');
  std::string accented;  // two-byte characters, so that a cut can fall inside one
  for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";
  // The bytes FF and FE occur in no valid UTF-8 text, so this serial cannot be written as a JSON
  // string.
  const std::string not_utf8 = "bad\xFF\xFE" + std::string(300, 'y');
  for (const std::string& serial : {long_serial, accented, not_utf8}) OXL::SystemFindDevice(serial.c_str());
  // a message that holds a line break stays on its line
  OXL::SystemFindDevice("line\nbreak");
  t::StopTrace();

  std::ifstream in(path_, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<json> lines = Lines();  // each line parses: valid UTF-8, whole
  // Three serials and the one with a line break make four lines; a break written unescaped would
  // split the last and give five.
  ASSERT_EQ(lines.size(), 4u) << text;
  for (const json& line : lines) {
    // Room for two texts at the cut length, plus 400 bytes for the rest of the line.
    EXPECT_LT(line.dump().size(), 2 * t::kTraceTextBytes + 400) << line.dump().substr(0, 400);
    EXPECT_EQ(line.at("error").at("code"), -1);  // the library is not started
  }
  EXPECT_EQ(lines[0].at("args").at("serial").get<std::string>().substr(0, 10), "xxxxxxxxxx");
  // A cut text keeps its start and states its full length, here 100000 bytes.
  EXPECT_NE(lines[0].at("args").at("serial").get<std::string>().find("100000 bytes"), std::string::npos);
  // The dots follow a complete two-byte character: the cut does not leave half of one behind.
  EXPECT_NE(lines[1].at("args").at("serial").get<std::string>().find("\xC3\xA9..."), std::string::npos);
  EXPECT_TRUE(lines[2].at("args").at("serial").contains("hex"));

  // arrays keep their first items and say how many there were
  const json cut = t::TraceCut(json{{"values", std::vector<int>(1000, 7)}});
  // The kept items plus one closing text that gives the full count.
  EXPECT_EQ(cut.at("values").size(), t::kTraceArrayItems + 1);
  EXPECT_EQ(cut.at("values").back(), "...(1000 items)");
}

TEST_F(CallTraceTest, LinesOfConcurrentCallsStayWhole) {
  ASSERT_TRUE(OXL::SystemInit());
  ASSERT_TRUE(t::StartTrace(path_.c_str()));
  constexpr int kThreads = 4, kCalls = 250;
  const std::string serial(200, 's');  // long lines: interleaving would show
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < kCalls; ++k) OXL::SystemFindDevice(serial.c_str());
    });
  // All threads are joined before the trace stops, so the log has the line of every call: 4 x 250
  // = 1000.
  for (auto& th : threads) th.join();
  t::StopTrace();
  const std::vector<json> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::set<int> thread_numbers;
  for (const json& line : lines) {
    // The 200 characters are below the cut, so the serial must come back in full; pieces of
    // another line would change it.
    EXPECT_EQ(line.at("args").at("serial"), serial);
    thread_numbers.insert(line.at("thread").get<int>());
  }
  // Each thread has a number of its own in the log, and calls of one thread share it: four
  // different numbers for 1000 lines.
  EXPECT_EQ(thread_numbers.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
