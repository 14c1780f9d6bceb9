// The device-use logic on a real application object: its connection table fed by
// connection and device events, its configuration file, hooks run through the shell.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/AppPayloads.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "tests/support/EventSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"
#include "usbdevice/LinuxClientDriver.h"
#include "usbdevice/LocalDeviceUse.h"

namespace {
constexpr uint16_t kConn = 7;
constexpr uint32_t kAddr = 5;

// Notes whether the connection table was free while each hook ran.
class LockProbeHost : public LocalDeviceUseHost {
public:
    using LocalDeviceUseHost::LocalDeviceUseHost;
    std::vector<bool> tableFree;
    // The probe uses try_lock, so a table that is held shows up as false instead of blocking the
    // test. Calls with an empty list are passed on but not recorded, which keeps one entry in
    // tableFree for each call that has hooks to run.
    void runHooks(std::vector<HookCall> calls, const HookEnvironment& env, std::function<void()> done) override
    {
        if (!calls.empty()) {
            bool free = app.connectionTableMutex.try_lock();
            if (free)
                app.connectionTableMutex.unlock();
            tableFree.push_back(free);
        }
        LocalDeviceUseHost::runHooks(std::move(calls), env, std::move(done));
    }
};

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}
}

// Each test starts with connection 7 logged in and device 5 present but unused. Tests post events
// as the user interface or the server would, pump the loop, and then look at the sink, the
// configuration or files touched by hooks.
class LocalDeviceUseTest : public WxLoopTest {
protected:
    TempDir tmp;
    // Long enough for a quick hook on a loaded machine under the sanitizers (a touch once
    // took over 800 ms there), short enough for the hanging hook's test.
    HookRunner runner {std::chrono::seconds(3)};
    std::unique_ptr<BoundTestApplication> app;
    std::unique_ptr<DeviceUseModule> module;
    // Not owned: the host is moved into the module, so this must not be used after the module is
    // reset.
    LockProbeHost* probe = nullptr;
    std::unique_ptr<EventSink> sink;

    void SetUp() override
    {
        WxLoopTest::SetUp();
        app = std::make_unique<BoundTestApplication>(true);
        app->setClientDriver(std::make_unique<LinuxClientDriver>(app.get()));
        auto host = std::make_unique<LockProbeHost>(*app, runner);
        probe = host.get();
        module = std::make_unique<DeviceUseModule>(*app, std::move(host));
        module->start();
        // The sink listens for just these four requests, the ones the module sends onward, so a
        // test can count them and compare their order.
        sink = std::make_unique<EventSink>(std::vector<int> {EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE,
                                                             EVT_STOP_CONNECTIONS, EVT_STOP_CLIENT_DRIVER});

        // The connection is announced before its device, because the device record refers to it by
        // connectionId. deviceRecord pumps the loop, so both have been handled when the test body
        // starts.
        ConnectionEvent c;
        c.connectionId = kConn;
        c.state = kConnectionLoggedIn;
        c.serverSerial = "S1";
        c.serverName = "hub";
        c.host = "127.0.0.1";
        c.port = 7575;
        postEvent(EVT_CONNECTION_CHANGED, c);
        deviceRecord(kDevicePresent, false);
    }
    void TearDown() override
    {
        // Events still queued are delivered while the objects they concern exist. The module goes
        // before the application, to which it was given a reference.
        pumpPending();
        module->stop();
        sink.reset();
        module.reset();
        app.reset();
        WxLoopTest::TearDown();
    }
    // Reports a device state as the server would and returns once it is handled. With ours set,
    // the bound UUID equals the connection's own, which is how a device in use by this client is
    // told from one in use by another.
    void deviceRecord(uint8_t state, bool ours)
    {
        DeviceEvent d;
        d.idVendor = 0x0951;
        d.idProduct = 0x1666;
        d.address = kAddr;
        d.connectionId = kConn;
        d.state = state;
        d.product = "DataTraveler";
        d.serverSerial = "S1";
        d.connectionUUID.fill(3);
        d.boundConnectionUUID.fill(ours ? 3 : 0);
        postEvent(EVT_DEVICE_CHANGED, d);
        pumpPending();
    }
};

TEST_F(LocalDeviceUseTest, UseAndReleaseRunTheHooksOutsideTheTableLock)
{
    const std::string before = tmp.path("before"), after = tmp.path("after-unbind");
    // The two hooks are keyed differently on purpose: one by vendor and product in hex, as in the
    // device record, the other by the server's serial.
    app->configWriteString("/Events/onClientBeforeBind.0951.1666", wxString::Format("touch '%s'", before));
    app->configWriteString("/Events/onClientAfterUnbind.S1", wxString::Format("touch '%s'", after));

    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_PERFORM_USE_DEVICE) == 1; }));
    // No waiting here: the hook must have finished before the bind is requested, so its file
    // exists once that request is seen.
    EXPECT_TRUE(exists(before));

    // The acknowledgement and the record that shows the device as ours complete the use; the stop
    // request below starts from that state.
    BindAckEvent ok;
    ok.address = kAddr;
    ok.connectionId = kConn;
    postEvent(EVT_BIND_ACK, ok);
    deviceRecord(kDevicePresent | kDeviceInUse, true);

    postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_PERFORM_STOP_USING_DEVICE) == 1; }));
    UnbindAckEvent released;
    released.address = kAddr;
    released.connectionId = kConn;
    postEvent(EVT_UNBIND_ACK, released);
    EXPECT_TRUE(pumpUntil([&] { return exists(after); }));

    // One entry for the hook before the bind and one for the hook after the unbind.
    ASSERT_EQ(probe->tableFree.size(), 2u);
    EXPECT_TRUE(probe->tableFree[0]);
    EXPECT_TRUE(probe->tableFree[1]);
}

TEST_F(LocalDeviceUseTest, AutoUseRuleUsesTheDeviceWhenTheServerShowsItFree)
{
    deviceRecord(kDevicePresent | kDeviceInUse, false);  // someone else has it
    postEvent(EVT_AUTO_USE_DEVICE_BY_ADDRESS, QualifiedAddressPayload(kAddr, kConn));
    pumpPending();
    // The rule's key has the product first and both ids in decimal, unlike the hook keys: 0x1666
    // is 5734 and 0x0951 is 2385.
    EXPECT_EQ(app->configReadString("/AutoShare/S1.5734.2385", ""), "1");
    EXPECT_EQ(sink->count(EVT_PERFORM_USE_DEVICE), 0u);

    deviceRecord(kDevicePresent, false);  // released elsewhere: used without another command
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_PERFORM_USE_DEVICE) == 1; }));

    // Stopping the use switches the rule off again.
    deviceRecord(kDevicePresent | kDeviceInUse, true);
    postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    pumpPending();
    // The rule is kept with the value 0, not deleted.
    EXPECT_EQ(app->configReadString("/AutoShare/S1.5734.2385", ""), "0");
}

TEST_F(LocalDeviceUseTest, ExitReleasesDevicesInUseBeforeTheConnectionsStop)
{
    deviceRecord(kDevicePresent | kDeviceInUse, true);
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_STOP_CONNECTIONS) == 1; }));
    // Drains what is still queued, so that a late or repeated request would also reach the sink
    // and fail the exact comparison below.
    pumpPending();
    std::vector<int> order;
    for (size_t i = 0; i < sink->size(); ++i)
        order.push_back(sink->at(i).GetId());
    EXPECT_EQ(order, std::vector<int>({EVT_STOP_CLIENT_DRIVER, EVT_PERFORM_STOP_USING_DEVICE, EVT_STOP_CONNECTIONS}));
    auto stop = payloadOf<QualifiedAddressPayload>(sink->nth(EVT_PERFORM_STOP_USING_DEVICE));
    EXPECT_EQ(stop->address, kAddr);
}

TEST_F(LocalDeviceUseTest, AHookDefinitionIsStoredAndRemovedInTheFile)
{
    // The placeholders are filled in from the addressed device, and the text after the equals sign
    // becomes the hook's command.
    postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger up"));
    pumpPending();
    EXPECT_EQ(app->configReadString("/Events/onClientAfterBind.0951.1666", ""), "logger up");
    postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=REMOVE"));
    pumpPending();
    wxString value;
    // This form returns whether the key exists, which the form with a default of "" could not tell
    // from an empty value.
    EXPECT_FALSE(app->configReadString("/Events/onClientAfterBind.0951.1666", value));
}

TEST_F(LocalDeviceUseTest, AHangingHookIsStoppedAndInheritsNoDescriptor)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);  // open in the client, without close-on-exec
    const std::string fds = tmp.path("fds"), late = tmp.path("late");
    // The listing is written at once and the hook then hangs; the last touch runs only if the
    // shell outlives its 30 s sleep.
    app->configWriteString("/Events/onClientBeforeBind.0951.1666",
                           wxString::Format("ls /proc/self/fd > '%s'; sleep 30; touch '%s'", fds, late));
    const auto start = std::chrono::steady_clock::now();
    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    // The bind is still asked for, once the hook has been stopped at its limit.
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_PERFORM_USE_DEVICE) == 1; }, std::chrono::seconds(15)));
    // The runner's limit is 3 s and the hook alone would need 30 s, so 8 s leaves room for a slow
    // machine and still proves the stop. The wait above allows 15 s, so a late stop is reported
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(exists(late));
    std::ifstream in(fds);
    std::string fd;
    while (in >> fd)
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << fd;  // 3: ls's own directory
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(LocalDeviceUseTest, TheConfigurationFileIsOwnerOnlyOnceAPasswordIsSaved)
{
    const std::string path(app->getConfigPath().utf8_str());
    // Starts from a file others can read, so the 0600 found at the end must come from saving the
    // password.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    postEvent(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(kAddr, kConn, "pw"));
    BindAckEvent ok;
    ok.address = kAddr;
    ok.connectionId = kConn;
    postEvent(EVT_BIND_ACK, ok);
    pumpPending();
    EXPECT_FALSE(app->configReadString("/General/PresavedPasswords", "").empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
