// The "EVT" command: who may use it and what reaches the handlers.

#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "ipc/PosixIPCServer.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Records the addresses of the EVT_USE_DEVICE events that reach the application. It is bound for
// exactly its own lifetime, so it must be destroyed while wxTheApp still exists.
struct UseSeen : wxEvtHandler {
    UseSeen() { wxTheApp->Bind(wxEVT_THREAD, &UseSeen::handle, this, EVT_USE_DEVICE); }
    ~UseSeen() override { wxTheApp->Unbind(wxEVT_THREAD, &UseSeen::handle, this, EVT_USE_DEVICE); }
    void handle(wxThreadEvent& e)
    {
        // An event with another payload type yields nothing here and is not recorded.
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
    // Id 57 is EVT_USE_DEVICE, as the error text below confirms. The same request is sent twice,
    // so only the privileged flag can explain the different answers.
    const wxString use = "EVT,<QualifiedAddressPayload eventId=\"57\" address=\"5\" connectionId=\"2\"/>";
    EXPECT_EQ(server.processIPCRequest(use, false), "ERROR: Permission denied");
    EXPECT_EQ(server.processIPCRequest("EVT,<StringPayload eventId=\"57\" string=\"5\"/>", true),
              "ERROR: Event EVT_USE_DEVICE (57) cannot be sent as StringPayload");
    EXPECT_EQ(server.processIPCRequest("EVT,<bad", true), "ERROR:XML load failed");
    // Pumping comes first because a wrongly posted event would only be queued, and the list would
    // be empty either way.
    pumpPending();
    EXPECT_TRUE(seen.addresses.empty());

    EXPECT_EQ(server.processIPCRequest(use, true), "OK");
    ASSERT_TRUE(pumpUntil([&] { return seen.addresses.size() == 1; }));
    EXPECT_EQ(seen.addresses[0], 5u);
}

namespace {
// Records the ids, in order of arrival, of the events it was told to listen for.
struct AnySeen : wxEvtHandler {
    explicit AnySeen(std::vector<int> ids) : ids(std::move(ids))
    {
        // The parameter hides the member of the same name and has been moved from, so the loop
        // must go through this->ids.
        for (int id : this->ids)
            wxTheApp->Bind(wxEVT_THREAD, &AnySeen::handle, this, id);
    }
    ~AnySeen() override
    {
        for (int id : ids)
            wxTheApp->Unbind(wxEVT_THREAD, &AnySeen::handle, this, id);
    }
    void handle(wxThreadEvent& e) { seen.push_back(e.GetId()); }
    std::vector<int> ids;
    std::vector<int> seen;
};
}

// The shutdown steps assume the step before them ran; posted from outside they tore the
// client down under open connections. Nobody but the client itself posts them.
TEST_F(EvtCommandTest, InternalOnlyIdsAreRefused)
{
    // The server is given the application's address, so the application is declared first and
    // destroyed last.
    TestApplication app;
    PosixIPCServer server(&app, true);
    const std::vector<std::pair<int, const char*>> internal = {
        {EVT_STOP_CONNECTIONS, "EVT_STOP_CONNECTIONS"},
        {EVT_CONNECTIONS_STOPPED, "EVT_CONNECTIONS_STOPPED"},
        {EVT_SHUTDOWN_COMPLETE, "EVT_SHUTDOWN_COMPLETE"},
        {EVT_STOP_CLIENT_DRIVER, "EVT_STOP_CLIENT_DRIVER"},
        {EVT_LOG_CLEARED, "EVT_LOG_CLEARED"},
    };
    std::vector<int> ids;
    for (const auto& row : internal)
        ids.push_back(row.first);
    AnySeen seen(ids);
    for (const auto& [id, name] : internal) {
        // Each id is tried with two payload types and must give the same refusal, so the
        // internal-only rule is applied before the payload type is matched against the event.
        for (const char* cls : {"StringPayload", "QualifiedAddressPayload"}) {
            const wxString request = wxString::Format("EVT,<%s eventId=\"%d\"/>", cls, id);
            EXPECT_EQ(server.processIPCRequest(request, true),
                      wxString::Format("ERROR: Event %s (%d) is posted only by the client itself", name, id));
        }
    }
    pumpPending();
    // Ten requests were sent, five ids with two types each, and not one may have reached a
    // handler.
    EXPECT_TRUE(seen.seen.empty());
    // A payload-less id a script may post still goes through.
    AnySeen toggled({EVT_TOGGLE_AUTO_FIND});
    // The missing string attribute does not matter for this event. Its arrival also shows that the
    // refusals above concern the ids and not the form of the request.
    EXPECT_EQ(server.processIPCRequest("EVT,<StringPayload eventId=\"47\"/>", true), "OK");
    EXPECT_TRUE(pumpUntil([&] { return toggled.seen.size() == 1; }));
}
