// The minimal command set of the command interface, answered on the main thread.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/IPCClient.h"
#include "ipc/PosixIPCServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Records which application events the server posts, in order of arrival. It binds itself on
// construction and unbinds on destruction, so it must live no longer than wxTheApp and leaves no
// handler pointing at a dead object.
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
        // Just the exit request is expected to carry this payload, so the type is checked before
        // reading it; other events add to ids alone.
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
        // The server is never started: requests go straight into processIPCRequest, so no socket
        // is involved. The constructor flag decides the IS SERVICE answer, and the second argument
        // of each request says whether the peer is privileged.
        PosixIPCServer daemonServer(&app, true);
        EXPECT_EQ(daemonServer.processIPCRequest("IS SERVICE", false), "TRUE");
        EXPECT_EQ(daemonServer.processIPCRequest("is service", false), "TRUE");
    }
    PosixIPCServer server(&app, false);
    EXPECT_EQ(server.processIPCRequest("IS SERVICE", false), "FALSE");
    EXPECT_EQ(server.processIPCRequest("SHOW", false), "OK");
    EXPECT_EQ(server.processIPCRequest("CLEAR LOG", false), "ERROR: Permission denied");
    EXPECT_EQ(server.processIPCRequest("CLEAR LOG", true), "OK");
    EXPECT_EQ(server.processIPCRequest("NO SUCH THING", true), "ERROR: Unknown IPC request \"NO SUCH THING\"");
    // SHOW and the permitted CLEAR LOG each post one event, and the refused and unknown commands
    // post none, so two ids are expected. The replies come back before the events are delivered,
    // hence the pumping.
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
    // Delivers anything that was queued by mistake; without it the empty list below would prove
    // nothing.
    pumpPending();
    EXPECT_TRUE(seen.ids.empty());
    EXPECT_FALSE(app.deleteConfigOnExit);

    // Takes effect directly on the application object, without an event, so the flag can be
    // checked without pumping.
    EXPECT_EQ(server.processIPCRequest("DELETE_CONFIG_ON_EXIT", true), "OK");
    EXPECT_TRUE(app.deleteConfigOnExit);
    EXPECT_TRUE(seen.ids.empty());  // nothing happens before the exit
    EXPECT_EQ(server.processIPCRequest("EXIT", true), "OK");
    ASSERT_TRUE(pumpUntil([&] { return !seen.ids.empty(); }));
    EXPECT_EQ(seen.ids, std::vector<int>{EVT_APP_EXIT_REQUEST});
    EXPECT_EQ(seen.confirm, std::vector<int>{0});  // the command interface never asks
}

namespace {
// Points the command interface's fixed paths into a private directory for one test.
class PrivatePaths {
public:
    // The paths are global, so an object of this class must exist before a server or client uses
    // them and must outlive both.
    PrivatePaths()
    {
        // The destructor restores by index, so the order here and there has to stay the same.
        saved = {globals::ipcSocketDir, globals::ipcSocketPath, globals::ipcRequestPipePath,
                 globals::ipcResponsePipePath};
        globals::ipcSocketDir = tmp.path("ipc");
        globals::ipcSocketPath = tmp.path("ipc/socket");
        globals::ipcRequestPipePath = tmp.path("req");
        globals::ipcResponsePipePath = tmp.path("resp");
    }
    ~PrivatePaths()
    {
        globals::ipcSocketDir = saved[0];
        globals::ipcSocketPath = saved[1];
        globals::ipcRequestPipePath = saved[2];
        globals::ipcResponsePipePath = saved[3];
    }
    // Destroyed after the destructor body has run, so the globals no longer point into the
    // directory when it goes.
    TempDir tmp;

private:
    std::vector<std::string> saved;
};
}

// Two servers racing for the same paths: the second never takes over the live socket of
// the first, and a server cleans up only what it made.
TEST_F(PosixIPCServerTest, ASecondServerNeverTakesOverALiveSocket)
{
    // Declared first and therefore destroyed last, after the server that works on these paths.
    PrivatePaths paths;
    TestApplication app;
    LogCapture log;
    PosixIPCServer first(&app, true);
    ASSERT_TRUE(first.start());
    {
        PosixIPCServer second(&app, true);
        EXPECT_FALSE(second.start());
        // Stopping a server whose start failed must leave the socket alone, because it belongs to
        // the first server. The access check after this block confirms that the file is still
        // there.
        second.stop();
    }
    // On Linux error 98 is EADDRINUSE: the bind itself refuses the path that is already in use.
    EXPECT_TRUE(log.contains("IPC Server (bind " + globals::ipcSocketPath + ") failed, error 98"));
    ASSERT_EQ(access(globals::ipcSocketPath.c_str(), F_OK), 0);

    // The first still answers.
    std::atomic<bool> done{false};
    wxString reply, error;
    bool ok = false;
    // The server answers on the main thread, so the request is sent from another one. Sent from
    // here, it would wait for a reply that this thread could not produce.
    std::thread client([&] {
        ok = sendIPCRequest("IS SERVICE", reply, error);
        // Set last, so the reply is complete once the main thread sees the flag.
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    client.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(reply, "TRUE");

    first.stop();
    // The server that made the socket, its directory and the request pipe removes them when it
    // stops; access gives a nonzero result once a path is gone.
    EXPECT_NE(access(globals::ipcSocketPath.c_str(), F_OK), 0);
    EXPECT_NE(access(globals::ipcSocketDir.c_str(), F_OK), 0);
    EXPECT_NE(access(globals::ipcRequestPipePath.c_str(), F_OK), 0);
}
