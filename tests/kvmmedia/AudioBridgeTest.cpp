// The sound bridge against a real PulseAudio daemon started by the test: the card's source
// found by its serial (monitors skipped) plays into the default sink, where its monitor
// hears it; switching leaves no stream behind; a missing or vanishing server is a log
// line, tried once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "kvmip/media/audio/AudioBridge.h"
#include "kvmip/media/audio/AudioSession.h"
#include "tests/support/media/PulseServer.h"

namespace {
// Collects log lines under a lock, so the logger may be called from a thread other than the
// test's. function() captures this object's address, so the collector must outlive every bridge or
// session holding the function.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    AudioLogFunction function()
    {
        return [this](AudioLogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// Each test gets a fresh fixture and with it a daemon of its own, so killing it in one test does
// not affect the next. Stream counts are taken relative to the numbers found in SetUp().
class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here returns from SetUp() and keeps the test body from running, so a machine
        // without the daemon does not fail.
        if (!pulse.start())
            GTEST_SKIP() << "no PulseAudio daemon: " << pulse.error();
        ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
        // The server's own streams (the tone feeding the card's source).
        baseInputs = pulse.countShort("sink-inputs");
        baseOutputs = pulse.countShort("source-outputs");
        baseClients = pulse.countShort("clients");
    }
    // Counts only streams added since SetUp(), so 0 means the bridge has none.
    int inputs() { return pulse.countShort("sink-inputs") - baseInputs; }
    int outputs() { return pulse.countShort("source-outputs") - baseOutputs; }
    int baseInputs = 0, baseOutputs = 0, baseClients = 0;
    PulseServer pulse;
    LogLines log;
};

const char* kCardPath = "/sys/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.2/sound/card1/pcmC1D0c";
}

TEST(AudioSourceChoice, FirstNonMonitorSourceCarryingTheSerial)
{
    const std::vector<AudioSourceInfo> sources = {
        {"alsa_output.usb-Quorvex_KVM_QX1-00.analog-stereo.monitor", true, 48000},
        {"alsa_input.pci-0000_00_1f.3.analog-stereo", false, 44100},
        {"alsa_input.usb-Quorvex_KVM_QX1-02.analog-stereo", false, 48000},
        {"alsa_input.usb-Quorvex_KVM_QX1-03.mono-fallback", false, 48000},
    };
    // Index 2 is expected: entry 0 carries the serial but is a monitor, entry 1 lacks it, and
    // entry 3 also matches but comes later.
    EXPECT_EQ(chooseSourceBySerial(sources, "QX1"), 2);
    EXPECT_EQ(chooseSourceBySerial(sources, "QX2"), -1);
    // An empty string is contained in every name, so without a check of its own this would return
    // 1.
    EXPECT_EQ(chooseSourceBySerial(sources, ""), -1);  // would pick the local microphone
    EXPECT_EQ(chooseSourceBySerial({}, "QX1"), -1);
}

TEST_F(PulseFixture, PlaysTheCardsSourceIntoTheDefaultSink)
{
    // This baseline shows that the level measured later comes from the bridge.
    EXPECT_LT(pulse.rms("qxsink.monitor", 300), 50.0) << "the sink is silent before";
    AudioBridge bridge(log.function());
    ASSERT_TRUE(bridge.start(PulseServer::kSerial)) << (log.all().empty() ? "" : log.all().front());
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.stats().sourceName, PulseServer::kCardSource);
    EXPECT_TRUE(bridge.start(PulseServer::kSerial));  // a second start does nothing
    // Still one stream each way, so the second start returned true without opening another pair.
    EXPECT_EQ(inputs(), 1);
    EXPECT_EQ(outputs(), 1);

    // Must be measured before stop(), while sound is still flowing through the sink.
    const double level = pulse.rms("qxsink.monitor", 500);
    EXPECT_GT(level, 300.0) << "the card's tone reaches the sink";
    const auto stats = bridge.stats();
    EXPECT_GT(stats.bytes, 0u);
    EXPECT_GE(stats.playbackLatencyUs, 0);

    // The counts are read right after this call, so the streams must be gone from the server by
    // the time stop() returns.
    bridge.stop();
    EXPECT_FALSE(bridge.running());
    EXPECT_EQ(inputs(), 0);
    EXPECT_EQ(outputs(), 0);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(PulseFixture, NoSourceWithTheSerialIsALogLine)
{
    AudioBridge bridge(log.function());
    EXPECT_FALSE(bridge.start("QX0000NONE"));
    // An empty serial fails just as an unknown one does, with the same line, hence two equal lines
    // below.
    EXPECT_FALSE(bridge.start(""));
    EXPECT_EQ(log.all(), (std::vector<std::string>{"Error, did not find any associated sound device!",
                                                   "Error, did not find any associated sound device!"}));
    // A failed start must also give up its server connection, not only its streams.
    EXPECT_EQ(pulse.countShort("clients"), baseClients);  // our connection is gone
}

TEST_F(PulseFixture, SwitchingModesLeavesNoStreamBehind)
{
    AudioSession session(std::make_unique<AudioBridge>(log.function()), log.function(), AudioMode::Off);
    session.setSoundDevice(kCardPath, PulseServer::kSerial);
    // Even rounds go Always, Off, inactive; odd rounds go Off, WhenActive, active. Together they
    // cross from playing to silent and back by both routes.
    for (int round = 0; round < 12; ++round) {
        session.setMode(round % 2 ? AudioMode::Off : AudioMode::Always);
        // Draining only in rounds 0, 3, 6 and 9 lets changes follow each other without waiting in
        // the others.
        if (round % 3 == 0)
            session.drain();
        session.setMode(round % 2 ? AudioMode::WhenActive : AudioMode::Off);
        session.setActive(round % 2 == 1);
    }
    // Round 11 ends in WhenActive and active, so this goes from one playing mode to another.
    session.setMode(AudioMode::Always);
    // The checks wait for drain() so that they see the outcome of the changes requested so far.
    session.drain();
    EXPECT_TRUE(session.playing());
    // A stream left over from any of the twelve rounds would push these counts above 1.
    EXPECT_EQ(inputs(), 1);
    EXPECT_EQ(outputs(), 1);
    session.setMode(AudioMode::Off);
    session.drain();
    EXPECT_FALSE(session.playing());
    EXPECT_EQ(inputs(), 0);
    EXPECT_EQ(outputs(), 0);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(PulseFixture, ServerGoingAwayEndsPlayingWithoutRetrying)
{
    AudioBridge bridge(log.function());
    ASSERT_TRUE(bridge.start(PulseServer::kSerial));
    // The daemon dies while the bridge is playing, with no stop() from the test.
    pulse.kill();
    // The bridge notices the loss on its own time, so the state is polled every 20 ms and the test
    // gives up after 10 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bridge.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bridge.running());
    // A later start tries once and reports the missing server.
    EXPECT_FALSE(bridge.start(PulseServer::kSerial));
    const auto lines = log.all();
    // One line in total covers both the loss and the failed start after it, so repeated attempts
    // would show up as extra lines.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Error [0-9]+ initializing sound context, .+"))) << lines[0];
}

TEST(AudioBridgeNoServer, MissingServerIsOneAttemptAndTheLogText)
{
    // A socket that counts connections and closes each at once: a server that is not there.
    char dir[] = "/tmp/qx-nopulse-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    // Both flags are shared with the acceptor thread, hence atomic.
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            // The 50 ms limit lets the loop look at done again; a plain blocking accept() would
            // leave join() waiting forever once no client comes.
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const int c = ::accept(listener, nullptr, nullptr);
                if (c >= 0) {
                    ++accepted;
                    ::close(c);
                }
            }
        }
    });
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    LogLines log;
    {
        // This bridge stays alive through the sleep below, so that a retry made in the background
        // would still be counted.
        AudioBridge bridge(log.function(), AudioBridge::Options{20, 40, 3000});
        EXPECT_FALSE(bridge.start("QX1"));
        // Gives a retry time to arrive; the count is only meaningful after this wait.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(accepted.load(), 1) << "one connection attempt, no retries";
        EXPECT_FALSE(bridge.running());
    }
    ::setenv("PULSE_SERVER", (std::string("unix:") + dir + "/absent").c_str(), 1);
    {
        // Here the socket file does not exist at all, unlike the first case, where the connection
        // is accepted and then closed.
        AudioBridge bridge(log.function());
        EXPECT_FALSE(bridge.start("QX1"));
    }
    // The flag must be set before join(), and the listener closed only after it, so the thread
    // never polls a closed descriptor.
    done = true;
    acceptor.join();
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir);
    const auto lines = log.all();
    // One line for each of the two failed starts.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex("Error [0-9]+ initializing sound context, .+"))) << line;
    // The second line belongs to the absent socket, which PulseAudio reports as a refused
    // connection. The first is held only to the pattern, so its code and text may differ.
    EXPECT_EQ(lines[1], "Error 6 initializing sound context, Connection refused");
}
