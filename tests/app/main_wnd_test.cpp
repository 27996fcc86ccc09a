// The main window's shared behaviour, driven through the headless window on
// the test's own main kit thread: UI-thread callbacks and who owns their
// data, the balloon, the options window's check button and the autostart
// entry, and Close.
#include "app/main_wnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/conductor.h"
#include "app/resources.h"
#include "common/utilities.h"
#include "kit/thread.h"
#include "platform/autostart.h"
#include "platform/settings.h"
#include "tests/app/captured_log.h"
#include "tests/support/test_support.h"

namespace quvo::app {
namespace {

// Counts its own destruction, so a test sees when callback data is freed.
class TrackedData : public talk_base::MessageData {
 public:
  // freed is a counter owned by the test. It must outlive every TrackedData that points at it.
  TrackedData(int value, std::atomic<int>* freed) : value(value), freed_(freed) {}
  // Each destruction adds one, so the test can compare the count with the number of objects it
  // queued to see how many were freed.
  ~TrackedData() override { freed_->fetch_add(1); }
  int value;

 private:
  std::atomic<int>* freed_;
};

struct CallbackCall {
  int msgId;
  // The record owns the data, so the data is freed when the record is erased or the vector is
  // cleared.
  std::unique_ptr<talk_base::MessageData> data;
  std::thread::id thread;
};

class RecordingCallback : public MainWndCallback {
 public:
  void OnMainWndClose() override { ++closes; }
  void SetLaunchAtStartup(bool enable) override { launchAtStartup.push_back(enable); }
  // Keeps the data instead of dropping it, so the test decides when it is freed. Also records the
  // thread the call arrived on.
  void UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) override {
    calls.push_back({msgId, std::move(data), std::this_thread::get_id()});
  }
  int closes = 0;
  std::vector<bool> launchAtStartup;
  std::vector<CallbackCall> calls;
};

class MainWndTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The window is only built here, not Created. Tests that need its main thread call Create
    // themselves, and the before-Create test relies on this.
    window_ = CreateHeadlessMainWnd();
    window_->RegisterObserver(&callback_);
  }
  void TearDown() override {
    // window_ may already be null after a test reset it, so the null check is needed.
    if (window_) window_->RegisterObserver(nullptr);
  }
  // Serves the main thread's queue until pred holds.
  template <class Pred>
  bool Serve(Pred pred) {
    // At most 2000 rounds of 5 ms each, about ten seconds. The final pred() gives the result even
    // when the loop ran out.
    for (int i = 0; i < 2000 && !pred(); ++i) mainThread_.ProcessMessages(5);
    return pred();
  }

  // Declared first, so the temporary home is in place before the window and the log are built, and
  // it is removed last.
  bm::test::ScopedXdgHome home_;
  bm::test::CapturedLog log_;
  talk_base::AutoThread mainThread_;
  std::unique_ptr<MainWnd> window_;
  // Declared after window_, so it is destroyed before the window. TearDown unregisters it before
  // that happens.
  RecordingCallback callback_;
};

TEST_F(MainWndTest, CallbacksQueuedOnOtherThreadsRunOnTheMainThreadInOrderWithTheirData) {
  ASSERT_TRUE(window_->Create(true));
  std::atomic<int> freed{0};
  // Must stay below 1000: each value packs the thread index as value/1000 and the sequence number
  // as value%1000.
  const int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // Each sender queues msgId 4+t with value t*1000+i. For example, thread 2's eighth callback
    // has msgId 6 and value 2007.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        window_->QueueUIThreadCallback(4 + t, std::make_unique<TrackedData>(t * 1000 + i, &freed));
    });
  }
  // Queued from the test's own thread while the senders run. It can land anywhere in the order,
  // which is why the check below skips it by its missing data.
  window_->QueueUIThreadCallback(5, nullptr);  // a callback without data
  for (auto& s : senders) s.join();
  // 3 senders × 50 plus the one callback without data gives 151 calls.
  ASSERT_TRUE(Serve([&] { return callback_.calls.size() == 3 * kPerThread + 1; }));

  std::vector<int> next(3, 0);
  bool sawEmpty = false;
  for (auto& call : callback_.calls) {
    EXPECT_EQ(call.thread, std::this_thread::get_id());
    if (!call.data) {
      EXPECT_EQ(call.msgId, 5);
      sawEmpty = true;
      continue;
    }
    auto* data = dynamic_cast<TrackedData*>(call.data.get());
    ASSERT_NE(data, nullptr);
    // Recovers the sender from the packed value: 2007 / 1000 = 2, and 2007 % 1000 = 7 must be that
    // sender's next expected index.
    int t = data->value / 1000;
    EXPECT_EQ(call.msgId, 4 + t);
    EXPECT_EQ(data->value % 1000, next[t]++);  // each sender's callbacks keep their order
  }
  EXPECT_TRUE(sawEmpty);
  // The callee owns the data now: nothing was freed on the way.
  EXPECT_EQ(freed.load(), 0);
  // Destroying the records frees the data. The call without data has nothing to free, so 150 are
  // counted, not 151.
  callback_.calls.clear();
  EXPECT_EQ(freed.load(), 3 * kPerThread);
}

TEST_F(MainWndTest, CallbackDataIsFreedWhenTheCallbackNeverRuns) {
  struct Case {
    const char* name;
    int queued;
    // What keeps the callback from running; the data must be freed by it.
    std::function<void(MainWndTest&)> prevent;
  };
  std::atomic<int> freed{0};
  // Each case queues a different number of callbacks, then stops them from running. freed must
  // then equal exactly that number.
  const Case cases[] = {
      {"window destroyed before the loop served it", 3, [](MainWndTest& t) { t.window_.reset(); }},
      {"no callback registered when it is served", 2,
       [](MainWndTest& t) {
         t.window_->RegisterObserver(nullptr);
         t.mainThread_.ProcessMessages(50);
       }},
      {"loop ended by Close before it was served", 4,
       [](MainWndTest& t) {
         t.window_->OnClose();
         t.mainThread_.ProcessMessages(50);  // returns at once: the thread quits
         t.window_.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window for each case, since the first and third cases reset window_.
    window_ = CreateHeadlessMainWnd();
    window_->RegisterObserver(&callback_);
    // The previous case's Close left the thread quitting. This clears that, so this case's loop
    // serves messages again.
    mainThread_.Restart();
    ASSERT_TRUE(window_->Create(true));
    // freed is shared across cases, so it is reset before each one.
    freed = 0;
    for (int i = 0; i < c.queued; ++i) window_->QueueUIThreadCallback(4, std::make_unique<TrackedData>(i, &freed));
    c.prevent(*this);
    EXPECT_EQ(freed.load(), c.queued);
    EXPECT_TRUE(callback_.calls.empty());
  }
}

// No Create has run, so the window has no main thread. The data must be freed inside the call,
// before it returns.
TEST_F(MainWndTest, CallbackQueuedBeforeCreateIsFreedAtOnce) {
  std::atomic<int> freed{0};
  window_->QueueUIThreadCallback(4, std::make_unique<TrackedData>(1, &freed));
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(log_.Count("MainWnd::QueueUIThreadCallback() - No main thread yet; callback 4 dropped."), 1u);
}

TEST_F(MainWndTest, OnlyTheCallbackMessageReachesTheCallback) {
  ASSERT_TRUE(window_->Create(true));
  std::atomic<int> freed{0};
  // Other ids, and the callback id with data that is not a queued callback,
  // are messages to the window that the callback never sees.
  mainThread_.Post(window_.get(), kUIThreadCallbackMessage + 1, new TrackedData(1, &freed));
  // Posted straight to the window, bypassing QueueUIThreadCallback. Together with the two posts
  // around it, these are the three objects counted as freed below.
  mainThread_.Post(window_.get(), 0, new TrackedData(2, &freed));
  mainThread_.Post(window_.get(), kUIThreadCallbackMessage, new TrackedData(3, &freed));
  window_->QueueUIThreadCallback(7, std::make_unique<TrackedData>(4, &freed));
  ASSERT_TRUE(Serve([&] { return !callback_.calls.empty(); }));
  ASSERT_EQ(callback_.calls.size(), 1u);
  EXPECT_EQ(callback_.calls[0].msgId, 7);
  // The three directly posted objects are freed by the window. The queued one is held in
  // callback_.calls, so it is not counted.
  EXPECT_EQ(freed.load(), 3);
}

TEST_F(MainWndTest, BalloonIsShownUnlessAutostart) {
  struct Case {
    bool autostart;
    size_t balloons;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.autostart);
    // A log and a window local to each case, so the counts do not add up across the two cases.
    bm::test::CapturedLog log;
    auto window = CreateHeadlessMainWnd();
    ASSERT_TRUE(window->Create(c.autostart));
    EXPECT_EQ(log.Count("MainWnd::ShowBalloon() - No display: would show \"brindlemoor Client is running\": "
                        "\"You can now join a session on https://brindlemoor.example/\"."),
              c.balloons);
    // The prefix count equals the full-line count, so no other balloon line was logged.
    EXPECT_EQ(log.Count("MainWnd::ShowBalloon()"), c.balloons);
    EXPECT_EQ(log.Count("MainWnd::Create() - Main window created (headless)."), 1u);
  }
}

TEST_F(MainWndTest, CheckButtonReportsTheUsersChoiceOnly) {
  ASSERT_TRUE(window_->Create(true));
  // Set by the program, not clicked, so the callback must not hear of it.
  window_->SetLaunchAtStartupChecked(true);  // the program's setting: not reported
  EXPECT_TRUE(window_->IsLaunchAtStartupChecked());
  EXPECT_TRUE(callback_.launchAtStartup.empty());
  window_->options().ClickCheckButton();
  window_->options().ClickCheckButton();
  window_->options().ClickCheckButton();
  // Starting from checked, three clicks toggle it to off, on, off, and each click reports the new
  // state.
  EXPECT_EQ(callback_.launchAtStartup, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(window_->IsLaunchAtStartupChecked());
}

TEST_F(MainWndTest, TogglingTheCheckButtonWritesAndRemovesTheAutostartEntry) {
  ASSERT_TRUE(window_->Create(true));
  {
    // The session controller (without a bridge) registers itself.
    talk_base::scoped_refptr<Conductor> conductor(new talk_base::RefCountedObject<Conductor>(window_.get(), nullptr));
    EXPECT_FALSE(window_->IsLaunchAtStartupChecked());
    ASSERT_FALSE(quvo::platform::AutostartEntryExists());

    window_->options().ClickCheckButton();
    ASSERT_TRUE(quvo::platform::AutostartEntryExists());
    // The entry lives under the temporary home's config folder, so the test never touches the real
    // user's autostart.
    EXPECT_EQ(quvo::platform::AutostartEntryPath(), home_.config() + "/autostart/brindlemoor_client.desktop");
    auto command = quvo::platform::ReadAutostartCommand();
    ASSERT_TRUE(command.has_value());
    // Two parts: the program's path and the autostart flag.
    ASSERT_EQ(command->size(), 2u);
    EXPECT_EQ((*command)[1], "-autostart");

    window_->options().ClickCheckButton();
    EXPECT_FALSE(quvo::platform::AutostartEntryExists());
    window_->options().ClickCheckButton();
    EXPECT_TRUE(quvo::platform::AutostartEntryExists());
    // Three clicks give exactly three log lines, one per click.
    EXPECT_EQ(log_.CountExact("Conductor::SetLaunchAtStartup()"), 3u);
  }
  // A new start shows the entry's state in the check button.
  auto next = CreateHeadlessMainWnd();
  ASSERT_TRUE(next->Create(true));
  talk_base::scoped_refptr<Conductor> conductor(new talk_base::RefCountedObject<Conductor>(next.get(), nullptr));
  EXPECT_TRUE(next->IsLaunchAtStartupChecked());
}

TEST_F(MainWndTest, CloseEndsTheLoopExactlyOnce) {
  ASSERT_TRUE(window_->Create(true));
  // Close arrives from inside the loop, as the tray menu's does.
  struct CloseHandler : talk_base::MessageHandler {
    explicit CloseHandler(MainWnd* w) : window(w) {}
    void OnMessage(talk_base::Message*) override { window->OnMenuCommand(kTrayMenuClose); }
    MainWnd* window;
  } closer(window_.get());
  // Posted rather than called, so the Close command runs inside Run, as a menu's does.
  mainThread_.Post(&closer);
  mainThread_.Run();  // returns only because Close ended the loop
  EXPECT_FALSE(window_->IsWindow());

  // Further Close commands (File menu, a signal) do nothing more.
  mainThread_.Restart();
  window_->OnMenuCommand(kMenuClose);
  window_->OnClose();
  // After Restart, the later Close commands must not quit the thread again.
  EXPECT_FALSE(mainThread_.IsQuitting());
  // Each close-down line appears exactly once, although three Close commands arrived.
  for (const char* line : {"MainWnd::OnClose()", "MainWnd::OnClose() - DestroyWindow() has successfully returned.",
                           "MainWnd::OnClose() - Shell_NotifyIcon() has successfully returned."})
    EXPECT_EQ(log_.CountExact(line), 1u) << line;
  EXPECT_EQ(callback_.closes, 0);  // nothing calls OnMainWndClose
}

TEST_F(MainWndTest, CloseBoxHidesAndTheProgramGoesOn) {
  ASSERT_TRUE(window_->Create(true));
  window_->OnCloseBox();
  EXPECT_TRUE(window_->IsWindow());
  EXPECT_FALSE(mainThread_.IsQuitting());
  EXPECT_EQ(log_.CountExact("MainWnd::OnMessage() - Retrieved system message WM_CLOSE: Minimizing MainWnd"), 1u);
}

TEST_F(MainWndTest, MenuCommandsOpenTheOptionsWindow) {
  ASSERT_TRUE(window_->Create(true));
  for (int command : {kMenuOptions, kTrayMenuOptions}) {
    // Hidden first, so that each command has to open the window itself.
    window_->options().Hide();
    window_->OnMenuCommand(command);
    EXPECT_TRUE(window_->options().IsVisible()) << command;
  }
  // An unknown command must neither close the window nor fail.
  window_->OnMenuCommand(12345);  // unknown: nothing
  EXPECT_TRUE(window_->IsWindow());
}

TEST_F(MainWndTest, MessageBoxWithoutADisplayIsLogged) {
  ASSERT_TRUE(window_->Create(true));
  window_->MessageBox("Caption", "Text of the box", true);
  window_->MessageBox(nullptr, nullptr, false);
  // Only the first box, whose third argument is true, gives an Error line.
  EXPECT_EQ(log_.Count("[Error]"), 1u);
  EXPECT_EQ(log_.Count("MainWnd::MessageBox() - No display: Caption: Text of the box"), 1u);
  // The null caption and null text are logged as empty strings.
  EXPECT_EQ(log_.Count("MainWnd::MessageBox() - No display: : "), 1u);
}

TEST(MainWndLayoutTest, WindowPositions) {
  struct Case {
    int width, height;
    WindowPosition expected;
  } cases[] = {
      {1920, 1080, {760, 230}}, {800, 600, {200, -10}}, {1366, 768, {483, 74}}, {1001, 1001, {300, 190}},
  };
  // The expectations fit (screen width − 400)/2 and (screen height − 620)/2 with integer division.
  // For example, 1001×1001 gives 300 and 190, and 800×600 gives a negative top of −10.
  for (const auto& c : cases) EXPECT_EQ(MainWindowPosition(c.width, c.height), c.expected) << c.width;
  // The options window sits 102 left and 108 above the given point, so the origin gives negative
  // coordinates.
  EXPECT_EQ(OptionsWindowPosition({400, 300}), (WindowPosition{298, 192}));
  EXPECT_EQ(OptionsWindowPosition({0, 0}), (WindowPosition{-102, -108}));
}

TEST(MainWndLayoutTest, TruncateUtf8CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"brindlemoor Client", 50, "brindlemoor Client"}, {"abcdef", 3, "abc"}, {"", 5, ""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},  // two-byte characters kept whole
      {"a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},          // three-byte character
      {"abc", 0, ""},
  };
  // max counts characters, not bytes. Cutting after two characters keeps four bytes of two-byte
  // text, and in the euro case it keeps all three bytes.
  for (const auto& c : cases) EXPECT_EQ(TruncateUtf8(c.text, c.max), c.expected) << c.text;
}

TEST(MainWndLayoutTest, ServiceWebAddressComesFromTheSettingsWhenItIsAWebAddress) {
  bm::test::ScopedXdgHome home;
  struct Case {
    std::optional<std::string> setting;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://brindlemoor.example/"},
      {"https://music.example.org/join", "https://music.example.org/join"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"file:///etc/passwd", "https://brindlemoor.example/"},
      {"javascript:alert(1)", "https://brindlemoor.example/"},
      {"https://a.example/ x", "https://brindlemoor.example/"},
      {"", "https://brindlemoor.example/"},
  };
  for (const auto& c : cases) {
    quvo::platform::Settings settings;
    // With no value, the key is not set at all, which is how the default case is tested.
    if (c.setting) settings.Set("service.url", *c.setting);
    // Each case overwrites the settings file, so no earlier case's value carries over.
    ASSERT_TRUE(settings.SaveTo(quvo::platform::Settings::DefaultPath()));
    EXPECT_EQ(quvo::utilities::ServiceWebAddress(), c.expected) << c.setting.value_or("(none)");
  }
}

TEST(MainWndResourcesTest, IconsAndPictureArePngFilesOfTheirSize) {
  auto pngSize = [](const std::string& path) -> std::pair<int, int> {
    std::string bytes = bm::test::ReadFile(path);
    // Too short to reach the header's size fields, or no PNG signature: the result is {-1,-1},
    // which matches no expected size.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {-1, -1};
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
             (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // Under the PNG format, width and height follow the 8-byte signature and the first chunk's
    // 4-byte length and 4-byte type. That puts them at offsets 16 and 20, big-endian.
    return {be32(16), be32(20)};
  };
  // Each icon must be square, at exactly the size in its name.
  for (int size : {16, 32, 48, 64, 128}) EXPECT_EQ(pngSize(IconPath(size)), std::make_pair(size, size)) << size;
  // Drawn at (43, 20) in the 400 pixel wide window: centred.
  EXPECT_EQ(pngSize(PicturePath()), std::make_pair(314, 250));
}

}  // namespace
}  // namespace quvo::app
