/*
 * Checks how power and network events reach their listeners: the text chosen for a power code, the
 * hub that hands events to its subscribers and thins out network changes, and the watch that feeds
 * the hub. A manual clock steps the hub's quiet time exactly. On Windows the watch's real window
 * is sent messages; elsewhere the watch must start all the same and have nothing to watch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "internal/base/clock.h"
#include "internal/power/power.h"

namespace horolin::power {
namespace {

// What a listener heard, waited for with a bound.
struct Heard {
  // Guards events, which a watch may add to from another thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Event, std::string>> events;

  // The function keeps a pointer to this Heard, which must therefore stay in place for as long as
  // the hub may post to it.
  Hub::Listener listener() {
    return [this](Event e, const std::string& how) {
      std::lock_guard lock(mu);
      events.emplace_back(e, how);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The count is checked before the first wait, so events that came before the call are not
    // missed. After 30 seconds without enough of them the result is false.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

TEST(Power, ResumeTextTellsOnlyOfResumes) {
  EXPECT_STREQ(ResumeText(kResumeAutomatic), "the system resumed from sleep");
  EXPECT_STREQ(ResumeText(kResumeSuspend), "the system resumed from sleep for its user");
  for (const std::uint32_t other : {4u /* suspend */, 10u /* power status */, 0x8013u /* setting */, 0u}) {
    // A code that is no resume gives a null pointer, not an empty text.
    EXPECT_EQ(ResumeText(other), nullptr) << other;
  }
}

TEST(Power, HubPassesEventsOnAndDropsABurstOfNetworkChanges) {
  auto clock = std::make_shared<base::ManualClock>();
  Hub hub(clock);
  Heard a, b;
  const std::uint64_t ida = hub.Subscribe(a.listener());
  hub.Subscribe(b.listener());
  hub.Post(Event::Resumed, "the system resumed from sleep");
  hub.Post(Event::NetworkChanged, "an interface changed");
  // The rest of the burst.
  clock->Advance(Hub::kNetworkQuiet - 1);
  // One tick short of the quiet time, so this change is dropped.
  hub.Post(Event::NetworkChanged, "an interface changed");
  // Resumes are never dropped.
  hub.Post(Event::Resumed, "the system resumed from sleep for its user");
  // Now exactly kNetworkQuiet after the first change, which is enough. Had the dropped change
  // started the quiet time again, the next one would be dropped too.
  clock->Advance(1);
  hub.Post(Event::NetworkChanged, "an interface changed");
  // Five posts less the dropped one. There is no wait, because the listeners have run by the time
  // Post returns.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.events[0], std::make_pair(Event::Resumed, std::string("the system resumed from sleep")));
  EXPECT_EQ(a.events[1].first, Event::NetworkChanged);
  EXPECT_EQ(a.events[2].first, Event::Resumed);
  EXPECT_EQ(a.events[3].first, Event::NetworkChanged);
  EXPECT_EQ(b.size(), 4u);
  hub.Unsubscribe(ida);
  hub.Post(Event::Resumed, "again");
  EXPECT_EQ(a.size(), 4u);
  // The fifth event shows that the last post did go out, and that only a was left out.
  EXPECT_EQ(b.size(), 5u);
}

#ifdef _WIN32
// The console's hidden window takes the power broadcasts: a resume goes to
// the hub, the rest does not.
TEST(Power, HiddenWindowPostsResumes) {
  auto hub = std::make_shared<Hub>();
  Heard heard;
  hub->Subscribe(heard.listener());
  auto watch = StartWatch(hub, true);
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  const auto hwnd = reinterpret_cast<HWND>((*watch)->Window());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // Sent before the resume, so that a suspend posted by mistake would be events[0] and fail the
  // comparison below.
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, 4 /* PBT_APMSUSPEND */, 0), TRUE);
  EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  ASSERT_TRUE(heard.waitFor(1));
  EXPECT_EQ(heard.events[0], std::make_pair(Event::Resumed, std::string("the system resumed from sleep")));
  // SendMessage returns once the window has handled it: nothing else came.
  EXPECT_EQ(heard.size(), 1u);
  // The window and its thread end with the watch.
  watch->reset();
  EXPECT_FALSE(IsWindow(hwnd));
}
#else
TEST(Power, NothingToWatchOffWindows) {
  auto watch = StartWatch(std::make_shared<Hub>(), true);
  ASSERT_TRUE(watch.ok());
  EXPECT_EQ((*watch)->Window(), 0u);
  EXPECT_FALSE((*watch)->WatchesNetwork());
}
#endif

}  // namespace
}  // namespace horolin::power
