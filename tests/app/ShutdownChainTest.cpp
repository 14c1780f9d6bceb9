// The orderly end of a started client, with the real connection manager and client
// driver taking part in the chain.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "serverlink/ConnectionManager.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"
#include "usbdevice/LinuxClientDriver.h"

namespace {
// A missing file reads as an empty string, so a search in the result fails the test's expectation
// instead of throwing.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Stands in for the command interface: records when it is stopped.
struct FakeIPCServer : IPCServer {
    // The list is borrowed and must outlive the server.
    explicit FakeIPCServer(std::vector<std::string>* log) : log(log) {}
    bool start() override { return true; }
    void stop() override { log->push_back("ipc stopped"); }
    std::vector<std::string>* log;
};

// Sees each step of the chain first (bound last) and passes it on.
struct ChainRecorder : wxEvtHandler {
    // Must be created after start(): wxWidgets tries the most recently bound handler first.
    explicit ChainRecorder(std::vector<std::string>* log) : log(log)
    {
        for (int id : kIds)
            wxTheApp->Bind(wxEVT_THREAD, &ChainRecorder::handle, this, id);
    }
    ~ChainRecorder() override
    {
        // Unbinding here matters because the recorder dies with the test body, while TearDown
        // still pumps events.
        for (int id : kIds)
            wxTheApp->Unbind(wxEVT_THREAD, &ChainRecorder::handle, this, id);
    }
    void handle(wxThreadEvent& e)
    {
        // Steps are recorded as event ids in decimal text, so the expected lists in the tests
        // change if these events are renumbered.
        log->push_back(std::to_string(e.GetId()));
        // Without Skip() the event would stop here, the real handler would not run and the chain
        // would stall.
        e.Skip();
    }
    static constexpr int kIds[] = {EVT_STOP_CLIENT_DRIVER, EVT_STOP_CONNECTIONS, EVT_CONNECTIONS_STOPPED,
                                   EVT_SHUTDOWN_COMPLETE};
    std::vector<std::string>* log;
};

// Runs a TestApplication with the real connection manager and client driver, a fake command
// interface, and configuration, log and kernel tree in a temporary directory. The fake server and
// a test's ChainRecorder write to the same list, so one comparison covers the order of both.
class ShutdownChain : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // A kernel tree where vhci_hcd is usable.
        std::string dev = tmp.path("sys/devices/platform/vhci_hcd.0");
        // The driver directory and the three empty files are all this fake tree holds.
        ASSERT_EQ(system(("mkdir -p " + tmp.path("sys/bus/platform/drivers/vhci_hcd") + " " + dev + " && touch "
                          + dev + "/attach " + dev + "/detach " + dev + "/status").c_str()), 0);
        // Set before the application exists, so whatever it creates later can already find the
        // fake tree.
        setenv("QX_KERNEL_ROOT", tmp.root().c_str(), 1);
        LocalApplication::setComponents(AppComponents{
            [this](LocalApplication&, bool) -> std::unique_ptr<IPCServer> {
                return std::make_unique<FakeIPCServer>(&steps);
            },
            [](LocalApplication& a) -> std::unique_ptr<ConnectionManagerBase> {
                return std::make_unique<ConnectionManager>(&a);
            },
            [](LocalApplication& a) -> std::unique_ptr<ClientDriver> {
                return std::make_unique<LinuxClientDriver>(&a);
            },
            [] { return true; },
            nullptr,
        });
        // start() makes its own target active and deletes the one before it.
        saved = wxLog::SetActiveTarget(new wxLogStderr);
        app = std::make_unique<TestApplication>();
        app->daemon = true;
        app->autoFind = false;  // no multicast search on the machine's own network
        app->logOption = tmp.path("q.log");
        app->configPath = tmp.path("c.ini");
    }
    void TearDown() override
    {
        // Events still queued are delivered while the application exists, and only then is it
        // destroyed.
        pumpPending();
        app.reset();
        // Puts the original log target back and deletes the one active by then: the one start()
        // installed, or the wxLogStderr from SetUp if start() never ran.
        delete wxLog::SetActiveTarget(saved);
        unsetenv("QX_KERNEL_ROOT");
        LocalApplication::setComponents(AppComponents{});
        WxLoopTest::TearDown();
    }
    bool finished()
    {
        return !steps.empty() && steps.back() == "34";
    }
    // Reads the file afresh on each call, so a test sees lines written since the last one.
    std::string log() { return slurp(tmp.path("q.log")); }

    // Declaration order matters: members are destroyed in reverse, so the application goes before
    // the list its server writes to and the directory its files are in.
    TempDir tmp;
    std::vector<std::string> steps;
    std::unique_ptr<TestApplication> app;
    wxLog* saved = nullptr;
};
}

TEST_F(ShutdownChain, StartLogsItsStepsInOrder)
{
    ASSERT_TRUE(app->start());
    std::string text = log();
    size_t at = 0;
    for (const char* step : {"INFO  :Log Started", "INFO  :Quorvex Client 6.0.2 starting (Compiled: ", "INFO  :Client OS is ",
                             "INFO  :Using config at ", "INFO  :Administrator mode", "INFO  :IPC available at /tmp/qxclient",
                             "INFO  :Quorvex Client is running as a service"}) {
        // Each search begins where the previous text was found, so a line logged too early is not
        // found and the test fails.
        size_t found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " in\n" << text;
        at = found;
    }
    // Ends the started client properly. No recorder is bound here, so "ipc stopped" is the only
    // step expected.
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    ASSERT_TRUE(pumpUntil([&] { return steps.size() == 1; }));
}

TEST_F(ShutdownChain, RunsDriverThenConnectionsThenTheApplication)
{
    ASSERT_TRUE(app->start());
    // Creates the driver, which gives the chain its extra first step, "35".
    ASSERT_NE(app->ensureClientDriver(), nullptr);
    ChainRecorder recorder(&steps);
    // The false leaves the value in memory, so finding it in the file later shows that the
    // shutdown wrote it.
    app->configWriteInt("/General/MainFrameX", 5, false);  // not yet flushed
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(1));
    ASSERT_TRUE(pumpUntil([&] { return std::find(steps.begin(), steps.end(), "ipc stopped") != steps.end(); }));
    // Delivers whatever is still queued, so a repeated or late step would make the comparison
    // fail.
    pumpPending();
    EXPECT_EQ(steps, (std::vector<std::string>{"35", "32", "33", "34", "ipc stopped"}));
    EXPECT_EQ(app->getClientDriver(), nullptr);
    EXPECT_NE(slurp(tmp.path("c.ini")).find("MainFrameX=5"), std::string::npos);  // flushed at the end

    // Everything is unbound: a later exit request reaches nobody.
    steps.clear();
    // The recorder is still bound, so any chain step caused by this request would show up in the
    // list.
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    pumpPending();
    EXPECT_TRUE(steps.empty());
}

// ensureClientDriver() is not called, so no driver exists and "35" must be absent.
TEST_F(ShutdownChain, WithoutADriverTheChainStartsAtTheConnections)
{
    ASSERT_TRUE(app->start());
    ChainRecorder recorder(&steps);
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    ASSERT_TRUE(pumpUntil([&] { return steps.size() == 4; }));
    pumpPending();
    EXPECT_EQ(steps, (std::vector<std::string>{"32", "33", "34", "ipc stopped"}));
}

// SIGTERM plus "EXIT", or two "EXIT"s: exactly one chain runs.
TEST_F(ShutdownChain, ASecondExitRequestIsIgnoredWhileTheChainRuns)
{
    ASSERT_TRUE(app->start());
    ChainRecorder recorder(&steps);
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    // Both requests are queued before the loop runs, so the second is handled after the first has
    // begun the chain.
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    // At least 4 rather than exactly 4: a second chain could add steps past that number, and the
    // counts below should report it, not a timeout.
    ASSERT_TRUE(pumpUntil([&] { return steps.size() >= 4; }));
    pumpPending();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "32"), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "34"), 1);
    EXPECT_NE(log().find("Exit already in progress"), std::string::npos);
}

TEST_F(ShutdownChain, DeleteConfigOnExitRemovesTheFile)
{
    ASSERT_TRUE(app->start());
    app->configWriteString("/General/Language", "DE-DE");
    // Checked first, because the final expectation would also hold for a file that never existed.
    ASSERT_TRUE(wxFileExists(tmp.path("c.ini")));
    app->deleteConfigOnExit = true;
    ChainRecorder recorder(&steps);
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    ASSERT_TRUE(pumpUntil([&] { return steps.size() == 4; }));
    EXPECT_FALSE(wxFileExists(tmp.path("c.ini")));
}

// The signal handler only wakes a watcher, which posts the exit request.
TEST_F(ShutdownChain, SigtermRunsTheOrderlyChain)
{
    ASSERT_TRUE(app->start());
    ChainRecorder recorder(&steps);
    // Relies on start() having installed the handler; with the default action SIGTERM would end
    // the test process. raise() returns after the handler has run, but the chain itself needs the
    // pumping below.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(pumpUntil([&] { return steps.size() == 4; }));
    EXPECT_EQ(steps, (std::vector<std::string>{"32", "33", "34", "ipc stopped"}));
}
