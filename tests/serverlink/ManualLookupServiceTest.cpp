/*
 * Checks how the list of manually entered servers is read from the settings, edited and offered to
 * the program. Requests reach ManualLookupService as events or direct calls, and entries it can
 * use come back as EVT_SERVER_FOUND events, which FoundRecorder collects from wxTheApp. Events
 * wait in the queue until pumpPending runs, so results are checked after it. Settings live in a
 * MemorySettingsApplication, whose writes counter shows whether the service saved the list. The
 * tests unbind a service before it is destroyed.
 */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "serverlink/ManualLookupService.h"
#include "serverlink/Transport.h"
#include "tests/support/EventSink.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
struct Found {
    wxString name, host;
    int port;
    bool secure;
};

// Takes every EVT_SERVER_FOUND while it exists.
struct FoundRecorder : wxEvtHandler {
    FoundRecorder() { wxTheApp->Bind(wxEVT_THREAD, &FoundRecorder::handle, this, EVT_SERVER_FOUND); }
    ~FoundRecorder() override { wxTheApp->Unbind(wxEVT_THREAD, &FoundRecorder::handle, this, EVT_SERVER_FOUND); }
    void handle(wxThreadEvent& e)
    {
        auto p = payloadOf<LookupStateChangePayload>(e);
        ASSERT_TRUE(p && p->transport);
        found.push_back({p->name, p->transport->getHost(), p->transport->getPort(), p->transport->isSecure()});
    }
    std::vector<Found> found;
};

class ManualLookupTest : public WxLoopTest {
protected:
    // Posts and pumps in one step, so the settings and the recorder already show the outcome when
    // it returns.
    void post(int id, const wxString& host, int port)
    {
        postEvent(id, HostPortPayload(host, port));
        pumpPending();
    }
    MemorySettingsApplication app;
    FoundRecorder recorder;
};
}

TEST_F(ManualLookupTest, EveryUsableEntryIsOfferedWithItsTlsChoice)
{
    // Three of the seven entries are usable; the others are empty, have no port or have one that
    // is not a number. The address fe80::1:7574 has colons of its own, so only the last one
    // separates the port.
    app.set("/Settings/ManualHubs", "127.0.0.1:7575,host,host:abc,,fe80::1:7574,5HueCGU8rMjxEXxiPuD5BDk-3yQxy,srv:443");
    // TLS is chosen by port alone: 7574 and 443 are listed here, so the second and third servers
    // are secure and the one on 7575 is not.
    app.set("/General/SSLPort", "7574,443");
    ManualLookupService service(&app);
    service.connectManualServers();
    pumpPending();
    ASSERT_EQ(recorder.found.size(), 3u);
    EXPECT_EQ(recorder.found[0].name, "127.0.0.1:7575");
    EXPECT_EQ(recorder.found[0].host, "127.0.0.1");
    EXPECT_EQ(recorder.found[0].port, 7575);
    EXPECT_FALSE(recorder.found[0].secure);
    EXPECT_EQ(recorder.found[1].host, "fe80::1");
    EXPECT_EQ(recorder.found[1].port, 7574);
    EXPECT_TRUE(recorder.found[1].secure);
    EXPECT_EQ(recorder.found[2].name, "srv:443");
    EXPECT_TRUE(recorder.found[2].secure);
    // A refresh of every service offers the list again; the manager refuses what it has.
    LookupStateControlEvent refresh;
    refresh.state = LookupStateControlEvent::kRefresh;
    postEvent(EVT_LOOKUP_STATE_CONTROL, refresh);
    pumpPending();
    EXPECT_EQ(recorder.found.size(), 6u);
    service.unbind();
}

TEST_F(ManualLookupTest, AddingAndRemovingEditTheList)
{
    app.set("/Settings/ManualHubs", "myserver:7575");
    ManualLookupService service(&app);

    post(EVT_ADD_MANUAL_SERVER, "fe80::1", 7575);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "myserver:7575,fe80::1:7575");
    ASSERT_EQ(recorder.found.size(), 1u);
    EXPECT_EQ(recorder.found[0].name, "fe80::1:7575");
    EXPECT_EQ(recorder.found[0].host, "fe80::1");
    // One write, although the test called set itself at the start: only the service's own saving
    // is counted.
    EXPECT_EQ(app.writes, 1);

    post(EVT_ADD_MANUAL_SERVER, "fe80::1", 7575);  // already listed
    EXPECT_EQ(app.writes, 1);
    EXPECT_EQ(recorder.found.size(), 1u);
    post(EVT_ADD_MANUAL_SERVER, "server", 7575);  // not the same as myserver:7575
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "myserver:7575,fe80::1:7575,server:7575");

    // server:7575 is listed twice. One removal takes out both with a single write and leaves
    // myserver:7575, which merely ends in the same text.
    app.set("/Settings/ManualHubs", "myserver:7575,server:7575,other:7574,server:7575");
    const int before = app.writes;
    post(EVT_REMOVE_MANUAL_SERVER, "server", 7575);
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "myserver:7575,other:7574");
    EXPECT_EQ(app.writes, before + 1);
    post(EVT_REMOVE_MANUAL_SERVER, "absent", 1);
    EXPECT_EQ(app.writes, before + 1);  // nothing removed, nothing written
    service.unbind();
}

// The list is offered once, about a second after start-up, by a service still there; one
// gone before then leaves nothing behind that posts later, and does not wait out the
// second to go.
TEST_F(ManualLookupTest, TheFirstOfferComesFromALivingServiceOnly)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool keep;
        size_t offers;
    };
    for (const Case& c : {Case {"kept", true, 1}, Case {"gone at once", false, 0}}) {
        SCOPED_TRACE(c.name);
        auto service = std::make_unique<ManualLookupService>(&app);
        // Bound after the service: sees the offer before the service's handler takes it.
        EventSink offers({EVT_REFRESH_MANUAL_SERVERS});
        if (!c.keep) {
            const auto t0 = Clock::now();
            service->unbind();
            service.reset();
            EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
        }
        // Longer than the delay before the first offer, and waited out in both cases: only then
        // does a count of 0 show that the destroyed service left nothing behind to post.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        pumpPending();
        // Counts the requests to offer the list, not servers found, since this test puts no
        // servers in the settings.
        EXPECT_EQ(offers.count(EVT_REFRESH_MANUAL_SERVERS), c.offers);
        if (service)
            service->unbind();
    }
}

TEST_F(ManualLookupTest, EntryParsing)
{
    struct Case {
        const char* entry;
        bool ok;
        const char* host;
        int port;
    };
    // All that follows the last colon must be a number, so 75x is refused rather than read as 75.
    // The host may be empty: :7575 is accepted.
    const Case cases[] = {
        {"host:7575", true, "host", 7575}, {"fe80::1:7575", true, "fe80::1", 7575}, {"host", false, "", 0},
        {"host:abc", false, "", 0},        {"host:", false, "", 0},                 {"host:75x", false, "", 0},
        {":7575", true, "", 7575},
    };
    for (const auto& c : cases) {
        wxString host;
        int port = 0;
        EXPECT_EQ(ManualLookupService::parseEntry(c.entry, host, port), c.ok) << c.entry;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}
