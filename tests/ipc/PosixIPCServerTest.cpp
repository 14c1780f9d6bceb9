// The minimal command set of the command interface, answered on the main thread.
#include <vector>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "ipc/PosixIPCServer.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
struct Seen : wxEvtHandler {
    Seen()
    {
        for (int id : kIds)
            wxTheApp->Bind(wxEVT_THREAD, &Seen::handle, this, id);
    }
    ~Seen() override
    {
        for (int id : kIds)
            wxTheApp->Unbind(wxEVT_THREAD, &Seen::handle, this, id);
    }
    void handle(wxThreadEvent& e)
    {
        ids.push_back(e.GetId());
        if (auto exit = hasPayload<AppExitRequestPayload>(e) ? payloadOf<AppExitRequestPayload>(e) : std::nullopt)
            confirm.push_back(exit->confirmIfInUse);
    }
    static constexpr int kIds[] = {EVT_APP_EXIT_REQUEST, EVT_SHOW_MAIN_WINDOW, EVT_CLEAR_LOG};
    std::vector<int> ids;
    std::vector<int> confirm;
};
}

using PosixIPCServerTest = WxLoopTest;

TEST_F(PosixIPCServerTest, AnswersTheMinimalCommands)
{
    TestApplication app;
    Seen seen;
    {
        PosixIPCServer daemonServer(&app, true);
        EXPECT_EQ(daemonServer.processIPCRequest("IS SERVICE", false), "TRUE");
        EXPECT_EQ(daemonServer.processIPCRequest("is service", false), "TRUE");
    }
    PosixIPCServer server(&app, false);
    EXPECT_EQ(server.processIPCRequest("IS SERVICE", false), "FALSE");
    EXPECT_EQ(server.processIPCRequest("SHOW", false), "OK");
    EXPECT_EQ(server.processIPCRequest("CLEAR LOG", false), "OK");
    EXPECT_EQ(server.processIPCRequest("NO SUCH THING", true), "ERROR: Unknown IPC request \"NO SUCH THING\"");
    ASSERT_TRUE(pumpUntil([&] { return seen.ids.size() == 2; }));
    EXPECT_EQ(seen.ids, (std::vector<int>{EVT_SHOW_MAIN_WINDOW, EVT_CLEAR_LOG}));
}

// Ending the client or wiping its settings needs root or the client's own user.
TEST_F(PosixIPCServerTest, PrivilegedCommandsNeedAPrivilegedPeer)
{
    TestApplication app;
    Seen seen;
    PosixIPCServer server(&app, true);
    EXPECT_EQ(server.processIPCRequest("EXIT", false), "ERROR: Permission denied");
    EXPECT_EQ(server.processIPCRequest("DELETE_CONFIG_ON_EXIT", false), "ERROR: Permission denied");
    pumpPending();
    EXPECT_TRUE(seen.ids.empty());
    EXPECT_FALSE(app.deleteConfigOnExit);

    EXPECT_EQ(server.processIPCRequest("DELETE_CONFIG_ON_EXIT", true), "OK");
    EXPECT_TRUE(app.deleteConfigOnExit);
    EXPECT_TRUE(seen.ids.empty());  // nothing happens before the exit
    EXPECT_EQ(server.processIPCRequest("EXIT", true), "OK");
    ASSERT_TRUE(pumpUntil([&] { return !seen.ids.empty(); }));
    EXPECT_EQ(seen.ids, std::vector<int>{EVT_APP_EXIT_REQUEST});
    EXPECT_EQ(seen.confirm, std::vector<int>{0});  // the command interface never asks
}
