// The interpreter over the real application object: addresses, texts and the document come
// from the connection table that the application keeps from connection and device events.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <thread>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/Events.h"
#include "ipc/CommandInterpreter.h"
#include "ipc/LocalCommandHost.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Each test starts with one logged-in connection, id 5, that has one free device, 114. Both arrive
// as posted events rather than by direct writes, so the table under test is filled along the
// application's own path.
class OverApplication : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        app = std::make_unique<BoundTestApplication>();
        host = std::make_unique<LocalCommandHost>(*app, true);
        interpreter = std::make_unique<CommandInterpreter>(*host);

        ConnectionEvent c;
        c.connectionId = 5;
        c.state = 3;
        c.hostname = "GARNET";
        c.host = "127.0.0.1";
        c.port = 7575;
        c.serverName = "Garnet Hub";
        c.serverSerial = "S-GARNET";
        postEvent(EVT_CONNECTION_CHANGED, c);
        postEvent(EVT_DEVICE_CHANGED, device(1));
        // Posting only queues the events; until they are pumped the table holds neither record.
        pumpPending();
    }
    void TearDown() override
    {
        // Torn down in the reverse order of construction, because the interpreter was built on the
        // host and the host on the application.
        interpreter.reset();
        host.reset();
        app.reset();
        WxLoopTest::TearDown();
    }
    // Only the state varies between calls, so a record built again with the same state compares
    // equal to the one that was posted. The tests use 1 for a free device and 3 for a bound one.
    DeviceEvent device(uint8_t state)
    {
        DeviceEvent d;
        d.connectionId = 5;
        d.address = 114;
        d.state = state;
        d.vendor = "Kingston";
        d.product = "Flash Disk";
        d.idVendor = 0x0951;
        d.idProduct = 0x1666;
        d.deviceSerial = "S123";
        d.firstInterfaceClass = 8;
        return d;
    }
    wxString run(const wxString& request)
    {
        // A fresh waiter for each request makes answer() speak about the latest request only; an
        // earlier reply cannot be mistaken for it.
        waiter = std::make_unique<ReplyWaiter>();
        interpreter->execute(request, true, waiter->handle());
        return answer();
    }
    wxString answer()
    {
        wxString text;
        // The zero wait makes this a poll. The test's own thread delivers the events that complete
        // a pending request, so blocking here would keep the answer from coming.
        return waiter->wait(std::chrono::milliseconds(0), text) == ReplyWaiter::Result::Answered ? text : "<waiting>";
    }

    std::unique_ptr<BoundTestApplication> app;
    std::unique_ptr<LocalCommandHost> host;
    std::unique_ptr<CommandInterpreter> interpreter;
    std::unique_ptr<ReplyWaiter> waiter;
};
}

TEST_F(OverApplication, TextsAndDocumentFollowTheConnectionTable)
{
    // The hostname is matched without regard to case, yet the reply prints it as the server gave
    // it, GARNET.
    EXPECT_EQ(run("DEVICE INFO,garnet.114"),
              "ADDRESS: GARNET.114\nVENDOR: Kingston\nVENDOR ID: 0x0951\nPRODUCT: Flash Disk\nPRODUCT ID: 0x1666\n"
              "SERIAL: S123\nIN USE BY: NO ONE\n");
    EXPECT_EQ(run("DEVICE INFO,21474836594"), run("DEVICE INFO,GARNET.114"));  // 5 << 32 | 114
    EXPECT_EQ(run("DEVICE INFO,OTHER.114"), "ERROR: invalid address");

    // No rule names address 114, so the star in the list and the autoUse value in the document
    // both come from this product-and-vendor rule.
    app->configWriteString("/AutoShare/S-GARNET.5734.2385", "1");
    wxString list = run("LIST");
    EXPECT_NE(list.Find("\nGarnet Hub (GARNET:7575) \n  *--> Flash Disk (GARNET.114) \n"), wxNOT_FOUND) << list;
    EXPECT_TRUE(list.EndsWith("Quorvex Client is running as a service"));

    wxString xml = run("GET CLIENT STATE");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.utf8_str().data()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* dev = doc.RootElement()->FirstChildElement("server")->FirstChildElement("device");
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->Attribute("autoUse"), "device");
    // Reading the element back must give the same record that was posted, even though the element
    // carries autoUse as an extra attribute.
    EXPECT_EQ(DeviceEvent::fromXML(*dev), device(1));

    // The name is compared without case, so GARNET HUB finds "Garnet Hub".
    EXPECT_EQ(run("SERVER INFO,GARNET HUB").BeforeFirst('\n'), "NAME: Garnet Hub");
    EXPECT_EQ(run("SERVER INFO,GARNET"), "");  // matched on the server name, not the hostname

    // The server key follows the qualification settings.
    app->qualifyByName = true;
    app->qualifyByInterface = true;
    // With both settings on, the key is the name, a bar and the interface, and the serial is left
    // out. An empty interface drops the bar as well, as the next check shows.
    EXPECT_EQ(host->qualifyServerName("Garnet Hub", "S-GARNET", "eth0"), "Garnet Hub|eth0");
    EXPECT_EQ(host->qualifyServerName("Garnet Hub", "S-GARNET", ""), "Garnet Hub");
}

TEST_F(OverApplication, UseCompletesWhenTheTableSeesTheDeviceBoundByUs)
{
    // USE gives no immediate reply; the request stays pending until a device record shows the
    // outcome.
    EXPECT_EQ(run("USE,GARNET.114"), "<waiting>");
    DeviceEvent bound = device(3);
    bound.clientId = "me";
    // The device's own connection UUID equals the one it is bound to, as for a device this client
    // holds. That is why the info text below says YOU.
    bound.connectionUUID = bound.boundConnectionUUID = {{7, 7}};
    postEvent(EVT_DEVICE_CHANGED, bound);
    // Polling does not use up the answer: the waiter keeps its text, so it can be read again on
    // the next line.
    ASSERT_TRUE(pumpUntil([&] { return answer() != "<waiting>"; }));
    EXPECT_EQ(answer(), "OK");
    EXPECT_TRUE(run("DEVICE INFO,GARNET.114").EndsWith("IN USE BY: YOU\n"));
}

TEST_F(OverApplication, DeleteConfigOnExitSetsTheFlag)
{
    EXPECT_FALSE(app->deleteConfigOnExit);
    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(app->deleteConfigOnExit);
    EXPECT_EQ(run("GET LOG PATH"), app->getLogPath());
}

// The main thread, the table's only writer, reads it for the document without the lock;
// any other thread reading through the host takes the lock, so it never races the main
// thread's changes (ThreadSanitizer checks this).
TEST_F(OverApplication, OtherThreadsReadTheTableUnderItsLock)
{
    // Both are atomic because the reader thread and the main thread touch them at the same time.
    std::atomic<bool> stop {false};
    std::atomic<int> walks {0};
    std::thread reader([&] {
        while (!stop) {
            size_t length = 0;
            // The callback receives pointers to the live records, so the names are measured inside
            // it and no pointer is kept after it returns.
            host->visitConnections([&](const std::vector<const ConnectionState*>& records) {
                for (const ConnectionState* s : records) {
                    for (const DeviceEvent& d : s->devices)
                        length += d.product.length();
                }
            });
            // Counts only walks that saw a product name. The device posted in SetUp already has
            // one, so a finished walk counts even before the loop below adds more.
            walks += length > 0;
        }
    });
    for (int i = 0; i < 100; ++i) {
        DeviceEvent d = device(1);
        // Addresses 200 to 299 are all new, so each round adds a record to the table instead of
        // updating one. A device list that grows is what a reader without the lock would collide
        // with.
        d.address = 200 + uint32_t(i);
        d.product = wxString::Format("Disk %d", i);
        postEvent(EVT_DEVICE_CHANGED, d);
        pumpPending();
        ASSERT_NE(run("GET CLIENT STATE").Find(wxString::Format("product=\"Disk %d\"", i)), wxNOT_FOUND);
    }
    // The flag must be set before the join, since the reader loops until it sees it.
    stop = true;
    reader.join();
    EXPECT_GT(walks.load(), 0);
}
