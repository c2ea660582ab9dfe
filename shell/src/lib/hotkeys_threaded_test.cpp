#include "lib/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace lib {
namespace {

// slow grabs take a while and notice two registrations at once.
struct slow : HotkeyGrabber {
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<std::uint32_t> nextId{1};
  std::optional<std::uint32_t> Grab(const Accelerator&, std::string&) override {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
    return nextId++;
  }
  void UngrabAll() override {}
};

TEST(HotkeysThreaded, RegistrationsFollowEachOtherWhilePressesGoOn) {
  Hotkeys hk;
  slow g;
  const backend::Document doc = {{"hotkeys", {{"toggle", "F8"}, {"enable", "F9"}, {"clip", "Ctrl+KeyC"}}}};
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread presser([&] {
    for (std::uint32_t id = 1; !done; id = id % 200 + 1) {
      if (hk.Press(id)) ++sent;
      if (id % 50 == 0) hk.Suspend(id % 100 == 0);
    }
  });
  std::vector<std::thread> registrars;
  for (int t = 0; t < 3; ++t)
    registrars.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(hk.Register(doc, g).size(), 3u);
    });
  for (auto& t : registrars) t.join();
  done = true;
  presser.join();
  EXPECT_EQ(g.overlaps, 0);
  EXPECT_GT(sent, 0);
  // The latest registration's ids are the current ones.
  hk.Suspend(false);
  const std::uint32_t last = g.nextId - 1;
  EXPECT_TRUE(hk.Press(last));
  EXPECT_FALSE(hk.Press(last - 3));
}

}  // namespace
}  // namespace lib
