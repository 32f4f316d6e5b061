// Discovery and device queries from several threads while the library starts
// and stops.
#include <atomic>
#include <cstring>
#include <thread>

#include "test_system_fixture.h"

using namespace oxl_test;
namespace core = oxl::core;

using SystemThreads = SystemTest;

// Four readers query nonstop while one thread runs 200 start and stop cycles. Either a full,
// correct answer or a clean "not initialized" counts as consistent; anything else goes through
// report.
TEST_F(SystemThreads, QueriesDuringStartAndStopGiveConsistentAnswers) {
  constexpr int kReaders = 4;
  constexpr int kCycles = 200;
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::atomic<long> successful_listings{0};
  std::string first_problem;
  std::mutex problem_mutex;
  auto report = [&](const std::string& what) {
    // The post-increment returns 0 to one caller only, so the first problem is kept and later ones
    // are just counted.
    if (inconsistent++ == 0) {
      std::lock_guard lock(problem_mutex);
      first_problem = what;
    }
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop variable changes while the threads run.
    readers.emplace_back([&, r] {
      while (!done) {
        OXL::Device buffer[4];
        // Preset to a value no listing should give, so that a failed call which leaves count
        // untouched is caught by the count != 0 check below.
        unsigned long count = 99;
        const int rc = OXL::SystemListDevices(buffer, 4, &count, OXL::SystemListDeviceType::All);
        if (rc == 0) {
          ++successful_listings;
          if (count != 2) report("listing count " + std::to_string(count));
          // The bound of 2 keeps the index inside buffer even when count itself is wrong.
          for (unsigned long i = 0; i < 2 && i < count; ++i) {
            OXL::DeviceInfo info;
            // The library may stop, or reader 1 may destroy the handle, between the listing and
            // this query, so those two errors are accepted.
            if (buffer[i].GetDeviceInfo(&info)) {
              const std::string sn(info.sn, strnlen(info.sn, 32));
              if (sn != kGigE && sn != kUsb) report("serial " + sn);
            } else if (OXL::GetLastError() != core::kNotInitialized && OXL::GetLastError() != core::kInvalidHandle) {
              report(std::string("info error ") + OXL::GetLastErrorMessage());
            }
          }
        } else if (rc != core::kNotInitialized || count != 0) {
          report("listing rc " + std::to_string(rc) + " count " + std::to_string(count));
        }

        // Odd readers look up the GigE unit and even ones the USB unit, so reader 1 destroys the
        // same device that reader 0 configures.
        OXL::Device found = OXL::SystemFindDevice(r % 2 ? kGigE : kUsb);
        if (core::IdOf(found).IsZero() && OXL::GetLastError() != core::kNotInitialized)
          report(std::string("find error ") + OXL::GetLastErrorMessage());

        if (r == 0) {  // one reader also changes network settings of the GigE unit
          OXL::Device g = OXL::SystemFindDevice(kGigE);
          const int set = g.SetNetworkConfig(OXL::NetworkDevice_LeftCamera, OXL::NetworkType_STATIC, "10.9.8.7",
                                             "255.255.255.0", "10.9.8.1");
          if (set != 0 && set != core::kNotInitialized && set != core::kInvalidHandle)
            report(std::string("set error ") + OXL::GetLastErrorMessage());
        }
        if (r == 1) OXL::Device::Destroy(found);  // ends a handle others may be using
      }
    });
  }

  std::thread lifecycle([&] {
    for (int i = 0; i < kCycles; ++i) {
      // Taken before the start, so the wait below ends only once the counter has moved past this
      // value.
      const long listed = successful_listings;
      const bool started = OXL::SystemInit();
      if (!started) report(std::string("init failed: ") + OXL::GetLastErrorMessage());
      // Every other cycle waits until a reader has listed the running library,
      // so that readers surely meet both states; the others stop at once.
      while (started && i % 2 == 0 && successful_listings == listed) std::this_thread::yield();
      OXL::SystemShutdown();
    }
    // Set after the last shutdown; until then the readers must keep running, because the even
    // cycles wait for their listings.
    done = true;
  });
  lifecycle.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(inconsistent.load(), 0) << first_problem;
  // Each of the 100 even cycles waits for at least one more listing.
  EXPECT_GE(successful_listings.load(), kCycles / 2);
  EXPECT_FALSE(OXL::SystemIsInited());
  ASSERT_TRUE(OXL::SystemInit());  // the library is sound afterwards
  EXPECT_EQ(List().count, 2u);
}

TEST_F(SystemThreads, ConcurrentNetworkChangesAreNeverReadHalfDone) {
  ASSERT_TRUE(OXL::SystemInit());
  OXL::Device g = OXL::SystemFindDevice(kGigE);
  struct Setting {
    const char *address, *netmask, *gateway;
  };
  // The two settings differ in all three strings, so any mixture of them matches neither.
  const Setting settings[2] = {{"10.1.1.10", "255.255.255.0", "10.1.1.1"}, {"172.20.0.9", "255.255.0.0", "172.20.0.1"}};
  constexpr int kRounds = 2000;
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The writers run in opposite phase: in round 3, writer 0 sends settings[1] and writer 1
        // sends settings[0].
        const Setting& s = settings[(i + w) % 2];
        // Each call uses its own temporary copy of the handle, as g is shared by all four threads.
        if (OXL::Device(g).SetNetworkConfig(OXL::NetworkDevice_LightMachine, OXL::NetworkType_STATIC, s.address,
                                            s.netmask, s.gateway) != 0)
          ++failed;
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        OXL::NetworkType type;
        // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
        char address[16], netmask[16], gateway[16];
        int mtu;
        if (OXL::Device(g).GetNetworkConfig(OXL::NetworkDevice_LightMachine, &type, address, netmask, gateway, &mtu) !=
            0) {
          ++failed;
          // After a failed read the buffers may be unset, so they are not compared.
          continue;
        }
        bool whole = false;
        for (const Setting& s : settings)
          whole |= !std::strcmp(address, s.address) && !std::strcmp(netmask, s.netmask) &&
                   !std::strcmp(gateway, s.gateway);
        if (!whole && std::strcmp(address, "192.168.10.20") != 0) ++torn;  // or still the factory setting
      }
    });
  for (auto& t : threads) t.join();
  // The library stays up throughout this test, so no error is acceptable here.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}
