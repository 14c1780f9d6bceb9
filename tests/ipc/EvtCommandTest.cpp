// The "EVT" command: who may use it and what reaches the handlers.

#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "ipc/PosixIPCServer.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
struct UseSeen : wxEvtHandler {
    UseSeen() { wxTheApp->Bind(wxEVT_THREAD, &UseSeen::handle, this, EVT_USE_DEVICE); }
    ~UseSeen() override { wxTheApp->Unbind(wxEVT_THREAD, &UseSeen::handle, this, EVT_USE_DEVICE); }
    void handle(wxThreadEvent& e)
    {
        if (auto p = payloadOf<QualifiedAddressPayload>(e))
            addresses.push_back(p->address);
    }
    std::vector<uint32_t> addresses;
};
}

using EvtCommandTest = WxLoopTest;

TEST_F(EvtCommandTest, OnlyPrivilegedPeersPostAndOnlyMatchingPayloads)
{
    TestApplication app;
    UseSeen seen;
    PosixIPCServer server(&app, true);
    const wxString use = "EVT,<QualifiedAddressPayload eventId=\"57\" address=\"5\" connectionId=\"2\"/>";
    EXPECT_EQ(server.processIPCRequest(use, false), "ERROR: Permission denied");
    EXPECT_EQ(server.processIPCRequest("EVT,<StringPayload eventId=\"57\" string=\"5\"/>", true),
              "ERROR: Event EVT_USE_DEVICE (57) cannot be sent as StringPayload");
    EXPECT_EQ(server.processIPCRequest("EVT,<bad", true), "ERROR:XML load failed");
    pumpPending();
    EXPECT_TRUE(seen.addresses.empty());

    EXPECT_EQ(server.processIPCRequest(use, true), "OK");
    ASSERT_TRUE(pumpUntil([&] { return seen.addresses.size() == 1; }));
    EXPECT_EQ(seen.addresses[0], 5u);
}
