// The hub manager against a server stand-in that answers on its own thread through the real
// protocol handler: the exact request bytes, waited-for answers (success, failure, short,
// none), the port-power completion's 1168 text, power cycles, the custom event words, and
// requests that cannot be queued.

#include <gtest/gtest.h>

#include <thread>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/manager/HubManager.h"
#include "serverlink/PendingCompletions.h"
#include "tests/kvmmanager/KvmTestSupport.h"
#include "tests/serverlink/ProtocolTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
using namespace std::chrono_literals;
// Drives a HubManager on the test's event loop against a fake environment that records the queued
// frames. For a queued request that carries a completion token, the onQueued hook starts a thread
// that gives ProtocolHandler an acknowledgement with the same token, and that is how the answer
// finds its request. A test sets answer and result first, then posts an event or calls the
// manager, pumps the loop and joins the answering threads before it reads logs or frames.
// PendingCompletions is one instance shared by the whole process, so its size is compared with the
// size at set-up and not with zero.
constexpr uint16_t kConn = 1;
constexpr uint32_t kHub = 9;
// How the stand-in answers: a result, an answer too short for one, or nothing.
enum class Answer { Result, Short, None };

class HubManagerTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        handler = std::make_unique<ProtocolHandler>(&link, [] { return nullptr; });
        env.onQueued = [this](uint16_t, Message msg) {
            // Token 0 means that nobody waits for an answer. The hub reset sent after a successful
            // switch is such a request: its frame is recorded, but no thread is started for it.
            if (answer == Answer::None || msg.header().completionToken == 0)
                return;
            const uint64_t token = msg.header().completionToken;
            std::lock_guard<std::mutex> lock(serverLock);
            serverThreads.emplace_back([this, token] {
                // The result is an int32 at offset 33, right behind the header, so it needs a body
                // of 4 bytes. The short answer has 3, which leaves no room for it, and carries
                // only the token.
                Message ack = Message::create(MSG_HUB_REQUEST_ACK, answer == Answer::Short ? 3 : 4);
                ack.header().completionToken = token;
                if (answer == Answer::Result)
                    writeField<int32_t>(ack, 33, result);
                answerThread = std::this_thread::get_id();
                handler->dispatch(std::move(ack));
            });
        };
        pendingBefore = PendingCompletions::instance().size();
    }
    void TearDown() override
    {
        // The manager goes first, because ending it can still queue a request, as a power cycle in
        // its off time does, and that request may start another answering thread. The threads are
        // joined next, since they use the handler, and only then can the pending count be compared
        // and the handler be dropped.
        hubs.reset();
        joinServer();
        EXPECT_EQ(PendingCompletions::instance().size(), pendingBefore);
        handler.reset();
        WxLoopTest::TearDown();
    }
    void joinServer()
    {
        // The list is swapped out under the lock and joined outside it. Joining with the lock held
        // would block for good if an answer being dispatched queued another request, since the
        // hook needs the same lock.
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(serverLock);
            threads.swap(serverThreads);
        }
        for (auto& t : threads)
            t.join();
    }
    // The first limit is how long a request waits for its answer, the second how long a power
    // cycle keeps the port off. Tests shorten or stretch one of them to make the path they check
    // quick or clearly measurable.
    void make(std::chrono::milliseconds waitLimit = 3000ms, std::chrono::milliseconds offTime = 200ms)
    {
        hubs = std::make_unique<HubManager>(env, waitLimit, offTime);
    }
    // The payloads (after the header) and tokens of what was queued, in order.
    std::vector<std::vector<uint8_t>> payloads()
    {
        // Every frame is also checked for its connection, its type byte 59 and the hub address at
        // offset 25, so each test that compares payloads covers the header fields too. The fields
        // are copied with memcpy because their offsets are not aligned.
        std::vector<std::vector<uint8_t>> out;
        for (auto& [conn, bytes] : env.sentCopy()) {
            EXPECT_EQ(conn, kConn);
            EXPECT_EQ(bytes.at(0), 59);
            uint32_t address = 0;
            std::memcpy(&address, bytes.data() + 25, 4);
            EXPECT_EQ(address, kHub);
            out.emplace_back(bytes.begin() + 33, bytes.end());
        }
        return out;
    }
    uint64_t token(size_t i)
    {
        uint64_t t = 0;
        // The token takes the 8 bytes from offset 17. The copy returned by sentCopy is a temporary
        // that lives until the end of this statement, so its data pointer must not be kept beyond
        // it.
        std::memcpy(&t, env.sentCopy().at(i).second.data() + 17, 8);
        return t;
    }

    FakeLink link {kConn};
    std::unique_ptr<ProtocolHandler> handler;
    FakeKvmEnvironment env;
    std::unique_ptr<HubManager> hubs;
    std::atomic<Answer> answer {Answer::Result};
    std::atomic<int32_t> result {1};
    // Written by the answering thread without a lock, so it may be read only after joinServer,
    // whose join orders the write before the read. It keeps its old value when no answer is sent.
    std::thread::id answerThread;
    std::mutex serverLock;
    std::vector<std::thread> serverThreads;
    size_t pendingBefore = 0;
};

// Expected request bodies, compared without the 33 header bytes. The four are alike in their first
// eight bytes and differ only in the last two.
const std::vector<uint8_t> kHfcOn = {0x40, 2, 0, 0, 0, 0, 2, 0, 0x01, 0x00};
const std::vector<uint8_t> kHfcOff = {0x40, 2, 0, 0, 0, 0, 2, 0, 0x02, 0x00};
const std::vector<uint8_t> kBootRom = {0x40, 2, 0, 0, 0, 0, 2, 0, 0x01, 0x03};
const std::vector<uint8_t> kReset = {0x40, 2, 0, 0, 0, 0, 2, 0, 0x01, 0x02};

// A result above zero counts as done, so 1 and 2 both log success and are followed by a hub reset.
// Zero and negative results log the number and send no reset. A short answer and a missing one are
// both reported as error 0, the missing one after a line of its own about the wait.
TEST_F(HubManagerTest, HfcAndBootRomWaitForTheirAnswer)
{
    struct Case {
        const char* name;
        bool bootRom;
        bool on;
        Answer answer;
        int32_t result;
        std::vector<const char*> lines;
        std::vector<std::vector<uint8_t>> sent;
    };
    const std::vector<Case> cases = {
        {"hfc on, result 2", false, true, Answer::Result, 2, {"Enabled HFC", "Hub Reset"}, {kHfcOn, kReset}},
        {"hfc off, result 1", false, false, Answer::Result, 1, {"Disabled HFC", "Hub Reset"}, {kHfcOff, kReset}},
        {"hfc on, result 0", false, true, Answer::Result, 0, {"Error 0 switching Hub HFC on"}, {kHfcOn}},
        {"hfc off, result -5", false, false, Answer::Result, -5, {"Error -5 switching Hub HFC off"}, {kHfcOff}},
        {"boot rom, result 1", true, true, Answer::Result, 1, {"BOOT ROM set OK", "Hub Reset"}, {kBootRom, kReset}},
        {"boot rom, result 0", true, true, Answer::Result, 0, {"Error 0 switching Hub boot from ROM"}, {kBootRom}},
        {"hfc on, short answer", false, true, Answer::Short, 0, {"Error 0 switching Hub HFC on"}, {kHfcOn}},
        {"hfc on, no answer", false, true, Answer::None, 0,
         {"No answer from the hub within 300 ms", "Error 0 switching Hub HFC on"}, {kHfcOn}},
    };
    // The short limit keeps the case without an answer quick, and it shows up in that case's
    // expected text, "within 300 ms". Changing one means changing the other.
    make(300ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.sent.clear();
        answer = c.answer;
        result = c.result;
        LogCapture log;
        postEvent(c.bootRom ? EVT_KVM_HUB_BOOT_ROM : c.on ? EVT_KVM_HUB_HFC_ON : EVT_KVM_HUB_HFC_OFF,
                  QualifiedAddressPayload(kHub, kConn));
        pumpPending();
        joinServer();
        EXPECT_EQ(payloads(), c.sent);
        EXPECT_NE(token(0), 0u);
        // The second frame is the reset, which is sent without a token because its answer is not
        // waited for.
        if (c.sent.size() > 1) {
            EXPECT_EQ(token(1), 0u);
        }
        for (const char* line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        // Success must be logged in the first case and in no other. "Disabled HFC" does not trip
        // the check, since it holds "HFC" but not "Enabled".
        EXPECT_EQ(log.contains("HFC") && log.contains("Enabled"), c.lines[0] == std::string("Enabled HFC"));
        // Also holds for the case without an answer: a wait that runs out has to take its entry
        // back.
        EXPECT_EQ(PendingCompletions::instance().size(), pendingBefore);
        if (c.answer == Answer::Result) {
            EXPECT_NE(answerThread, std::this_thread::get_id());
        }
    }
}

// With accept off the environment refuses each request. The manager must then name the request
// that failed, log no success line, and leave no completion behind for an answer that cannot come.
// One log serves the whole loop, which works because every expected line has its own wording.
TEST_F(HubManagerTest, UnqueuedRequestsAreReportedAndNeverLoggedAsDone)
{
    make();
    env.accept = false;
    LogCapture log;
    const std::pair<int, const char*> cases[] = {
        {EVT_KVM_HUB_HFC_ON, "Failed to send HUB request for HFC switch, is the hub still connected?"},
        {EVT_KVM_HUB_BOOT_ROM, "Failed to send HUB request for boot ROM switch, is the hub still connected?"},
        {EVT_KVM_HUB_FLEX_CONNECT, "Failed to send HUB request for host switch, is the hub still connected?"},
        {EVT_KVM_HUB_FLEX_DISCONNECT, "Failed to send HUB request for host unswitch, is the hub still connected?"},
        {EVT_KVM_HUB_REBOOT, "Failed to send HUB request for reboot, is the hub still connected?"},
    };
    for (const auto& [id, line] : cases) {
        postEvent(id, QualifiedAddressPayload(kHub, kConn));
        pumpPending();
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EventSink sink({EVT_EMULATE_DEVICE_DISCONNECT}, true);
    hubs->switchPortPower(kConn, kHub, 2, false);
    pumpPending();
    EXPECT_TRUE(log.contains("Failed to send HUB request for power switch, is the hub still connected?"));
    // The disconnect event belongs to a switch-off that was really queued; a refused one must not
    // announce it.
    EXPECT_EQ(sink.size(), 0u);
    for (const char* never : {"Enabled HFC", "BOOT ROM set OK", "Rebooted Hub", "Hub Reset"})
        EXPECT_FALSE(log.contains(never)) << never;
    EXPECT_EQ(PendingCompletions::instance().size(), pendingBefore);
}

// Result 1 leaves the log without the driver text, while 1168 brings it. Switching port 3 on posts
// no disconnect event. Switching port 2 off posts one, and does so even though the answer to that
// request is 1168.
TEST_F(HubManagerTest, PortPowerRequestsAndTheDriverNotActiveAnswer)
{
    make();
    EventSink sink({EVT_EMULATE_DEVICE_DISCONNECT}, true);
    LogCapture log;
    const char* notActive = "Failed to switch USB port power, please reboot the server to automatically finish "
                            "driver installation. The USB power will then be controllable after reboot.";
    result = 1;
    hubs->switchPortPower(kConn, kHub, 3, true);
    joinServer();
    pumpPending();
    EXPECT_FALSE(log.contains(notActive));
    EXPECT_EQ(sink.size(), 0u);

    result = 1168;
    hubs->switchPortPower(kConn, kHub, 2, false);
    joinServer();
    EXPECT_TRUE(pumpUntil([&] { return log.contains(notActive); }));
    ASSERT_EQ(payloads(), (std::vector<std::vector<uint8_t>> {{0x23, 3, 8, 0, 3, 0, 0, 0}, {0x23, 1, 8, 0, 2, 0, 0, 0}}));
    EXPECT_NE(token(0), 0u);
    EXPECT_NE(token(1), token(0));
    ASSERT_EQ(sink.size(), 1u);
    auto off = sink.payload<EmulateDeviceDisconnectPayload>(EVT_EMULATE_DEVICE_DISCONNECT);
    EXPECT_EQ(std::make_tuple(off.connectionId, off.hubAddress, off.port),
              std::make_tuple(kConn, kHub, uint16_t(2)));

    // A port the hub does not have is never sent.
    hubs->switchPortPower(kConn, kHub, 5, true);
    // Port 4 is accepted in the power cycle test, so 5 and 0 lie just outside the range at either
    // end. The count stays at the two frames sent before.
    hubs->switchPortPower(kConn, kHub, 0, false);
    EXPECT_EQ(env.sentCopy().size(), 2u);
}

TEST_F(HubManagerTest, PowerCycleSwitchesOffThenOnAndAnEndingManagerSwitchesOnAtOnce)
{
    make(3000ms, 300ms);
    EventSink sink({EVT_EMULATE_DEVICE_DISCONNECT}, true);
    const auto start = std::chrono::steady_clock::now();
    hubs->powerCyclePort(kConn, kHub, 2);
    ASSERT_TRUE(pumpUntil([&] { return env.sentCopy().size() == 2; }));
    const auto took = std::chrono::steady_clock::now() - start;
    // The clock starts before the call, so a slow machine can only lengthen the measured time and
    // the lower bound still holds.
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(payloads(), (std::vector<std::vector<uint8_t>> {{0x23, 1, 8, 0, 2, 0, 0, 0}, {0x23, 3, 8, 0, 2, 0, 0, 0}}));
    EXPECT_EQ(sink.size(), 1u);

    // Ending during the off time: the port goes on at once rather than staying off.
    hubs.reset();
    // An off time of 60 seconds against a limit of 5 shows that ending the manager cuts the wait
    // short. The earlier manager is reset first, because make builds the new one before it lets go
    // of the old.
    make(3000ms, 60s);
    env.sent.clear();
    hubs->powerCyclePort(kConn, kHub, 4);
    ASSERT_TRUE(pumpUntil([&] { return env.sentCopy().size() == 1; }));
    const auto ending = std::chrono::steady_clock::now();
    hubs.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
    EXPECT_EQ(payloads(), (std::vector<std::vector<uint8_t>> {{0x23, 1, 8, 0, 4, 0, 0, 0}, {0x23, 3, 8, 0, 4, 0, 0, 0}}));
    pumpPending();
}

// A known word turns into exactly one hub event with the same address and connection, and that
// event into requests. "hfc=ON" gives the HFC-on event, its request is answered with result 1, and
// the reset follows. The match covers the whole word, so "flexx" gives neither event nor request.
TEST_F(HubManagerTest, CustomEventWordsInAnyCaseBecomeHubRequests)
{
    make();
    EventSink sink({EVT_KVM_HUB_FLEX_CONNECT, EVT_KVM_HUB_FLEX_DISCONNECT, EVT_KVM_HUB_HFC_ON, EVT_KVM_HUB_HFC_OFF,
                    EVT_KVM_HUB_BOOT_ROM, EVT_KVM_HUB_REBOOT});
    LogCapture log;
    struct Case {
        const char* word;
        int id;
        std::vector<std::vector<uint8_t>> sent;
    };
    const std::vector<Case> cases = {
        {"FLEX", EVT_KVM_HUB_FLEX_CONNECT, {{0x40, 2, 0x62, 0x85, 0, 0, 2, 0, 0x01, 0x04}}},
        {"UnFlex", EVT_KVM_HUB_FLEX_DISCONNECT, {{0x40, 2, 0x20, 0x85, 0, 0, 2, 0, 0x02, 0x04}}},
        {"hfc=ON", EVT_KVM_HUB_HFC_ON, {kHfcOn, kReset}},
        {"hfc=off", EVT_KVM_HUB_HFC_OFF, {kHfcOff, kReset}},
        {"Boot_Rom", EVT_KVM_HUB_BOOT_ROM, {kBootRom, kReset}},
        {"reboot_hub", EVT_KVM_HUB_REBOOT, {kReset}},
        {"flexx", 0, {}},
        {"onClientAfterBind=touch /tmp/x", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        sink.clear();
        env.sent.clear();
        postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kHub, kConn, c.word));
        pumpPending();
        joinServer();
        // An id of 0 stands for a word the manager must leave alone.
        if (c.id) {
            ASSERT_EQ(sink.ids(), std::vector<int> {c.id});
            auto p = sink.payload<QualifiedAddressPayload>(c.id);
            EXPECT_EQ(std::make_tuple(p.address, p.connectionId), std::make_tuple(kHub, kConn));
        } else {
            EXPECT_EQ(sink.size(), 0u);
        }
        EXPECT_EQ(payloads(), c.sent);
    }
    EXPECT_TRUE(log.contains("Rebooted Hub"));
}
}  // namespace
