// The viewer's sound modes over a recording bridge: when sound starts and stops, in the
// order asked, and what a closing viewer leaves behind.
#include <gtest/gtest.h>

#include <mutex>

#include "kvmip/media/audio/AudioSession.h"

namespace {
// The state a test shares with the bridge and the log callback. Both hold it through a shared_ptr,
// so it can still be read after the session and its bridge are gone, as the closing test does.
// Tests, bridge and callback take the mutex before touching the members.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    bool running = false;
};

class RecordingBridge : public SoundBridge {
public:
    explicit RecordingBridge(std::shared_ptr<Recorder> r) : r(std::move(r)) {}
    bool start(const std::string& serial) override
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->calls.push_back("start " + serial);
        r->running = true;
        return true;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->calls.push_back("stop");
        r->running = false;
    }
    bool running() override
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        return r->running;
    }

private:
    std::shared_ptr<Recorder> r;
};

// Ties a session to its recorder. The recorder is declared before the session because members are
// initialized in that order and the constructor hands it on.
struct Session {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::unique_ptr<AudioSession> s;
    explicit Session(AudioMode mode)
    {
        // The callback captures this copy of the shared_ptr instead of the enclosing object, so
        // the recorder stays valid for as long as the callback exists.
        auto r = rec;
        s = std::make_unique<AudioSession>(std::make_unique<RecordingBridge>(rec),
                                           [r](AudioLogLevel, const std::string& line) {
                                               std::lock_guard<std::mutex> lock(r->mutex);
                                               r->logs.push_back(line);
                                           },
                                           mode);
    }
    bool running()
    {
        // Draining comes first so that the answer reflects the requests made before this call;
        // without it a test could read the state from before its last request.
        s->drain();
        return s->playing();
    }
};

const char* kPath = "/sys/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.1/sound/card1/pcmC1D0c";
}

TEST(AudioSession, ModesAndActivation)
{
    struct Case {
        AudioMode mode;
        bool afterDevice, afterActivate, afterDeactivate;
    };
    // The WhenActive row expects sound right after the device is set, before any setActive call: a
    // new session counts as active until it is told otherwise.
    const std::vector<Case> table = {
        {AudioMode::Off, false, false, false},
        {AudioMode::WhenActive, true, true, false},
        {AudioMode::Always, true, true, true},
    };
    for (const auto& c : table) {
        Session t(c.mode);
        // Without a device path nothing plays in any mode, not even in Always.
        EXPECT_FALSE(t.running());
        t.s->setSoundDevice(kPath, "QX123");
        EXPECT_EQ(t.running(), c.afterDevice) << static_cast<int>(c.mode);
        t.s->setActive(true);
        EXPECT_EQ(t.running(), c.afterActivate) << static_cast<int>(c.mode);
        t.s->setActive(false);
        EXPECT_EQ(t.running(), c.afterDeactivate) << static_cast<int>(c.mode);
    }
}

TEST(AudioSession, ChoosingModesStartsAndStopsAndTheLastChoiceWins)
{
    Session t(AudioMode::Off);
    t.s->setSoundDevice(kPath, "QX123");
    t.s->setMode(AudioMode::Always);
    EXPECT_TRUE(t.running());
    t.s->setMode(AudioMode::Off);
    EXPECT_FALSE(t.running());
    EXPECT_EQ(t.s->mode(), AudioMode::Off);
    // These 400 requests go out with no drain between them. The last one is WhenActive, and this
    // session was never made inactive, so it must end up playing.
    for (int i = 0; i < 200; ++i) {
        t.s->setMode(AudioMode::Off);
        t.s->setMode(AudioMode::WhenActive);
    }
    EXPECT_TRUE(t.running());
    for (int i = 0; i < 200; ++i) {
        t.s->setMode(AudioMode::Always);
        t.s->setMode(AudioMode::Off);
    }
    EXPECT_FALSE(t.running());
    {
        std::lock_guard<std::mutex> lock(t.rec->mutex);
        // The first and last calls are checked, not how many lie between, so the test doesn't
        // depend on how many of the quick mode changes reach the bridge.
        EXPECT_EQ(t.rec->calls.front(), "start QX123");
        EXPECT_EQ(t.rec->calls.back(), "stop");
    }
}

TEST(AudioSession, WithoutASoundDeviceAStartLogsAndPlaysNothing)
{
    Session t(AudioMode::Off);
    t.s->setMode(AudioMode::Always);
    EXPECT_FALSE(t.running());
    // The mode is still Always, so the new path brings a second attempt to start, and with it the
    // second log line.
    t.s->setSoundDevice("/dev/video3", "QX123");  // not a sound card's node
    EXPECT_FALSE(t.running());
    // Taken after running() has drained: the log callback needs this same mutex to record its
    // lines.
    std::lock_guard<std::mutex> lock(t.rec->mutex);
    EXPECT_EQ(t.rec->logs, (std::vector<std::string>{"Error could not match ", "Error could not match /dev/video3"}));
    EXPECT_TRUE(t.rec->calls.empty());
}

TEST(AudioSession, ClosingStopsTheSound)
{
    Session t(AudioMode::Always);
    t.s->setSoundDevice(kPath, "QX123");
    t.s->setMode(AudioMode::Always);
    auto rec = t.rec;
    // The session is destroyed with no drain after the last requests, so its teardown has to leave
    // the bridge stopped whatever was still waiting.
    t.s.reset();
    std::lock_guard<std::mutex> lock(rec->mutex);
    EXPECT_FALSE(rec->running);
    EXPECT_EQ(rec->calls.back(), "stop");
}

TEST(AudioSession, StoredModeValues)
{
    EXPECT_EQ(audioModeFromSetting(0), AudioMode::Off);
    EXPECT_EQ(audioModeFromSetting(1), AudioMode::WhenActive);
    EXPECT_EQ(audioModeFromSetting(2), AudioMode::Always);
    // Values outside 0 to 2 turn sound off instead of picking a neighbouring mode.
    EXPECT_EQ(audioModeFromSetting(3), AudioMode::Off);
    EXPECT_EQ(audioModeFromSetting(-1), AudioMode::Off);
}
