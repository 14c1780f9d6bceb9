#pragma once
// Application objects for unit tests, carried by the test program's console application
// object.
//   TestApplication: a plain LocalApplication, for tests of configuration, start-up pieces
//   and the shutdown chain (they open the configuration and bind handlers themselves).
//   BoundTestApplication: its handler table bound and a configuration file of its own,
//   with slots for a fake connection manager and driver.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/app.h>

#include "core/LocalApplication.h"

class TestApplication : public LocalApplication {
public:
    TestApplication() : LocalApplication(wxAppConsole::GetInstance()) {}

    void setConnectionManager(std::unique_ptr<ConnectionManagerBase> manager) { installConnectionManager(std::move(manager)); }
    void setClientDriver(std::unique_ptr<ClientDriver> driver) { installClientDriver(std::move(driver)); }
    void releaseConnectionManager() { installConnectionManager(nullptr); }

protected:
    bool runToolkitInit() override { return true; }
};

class BoundTestApplication : public TestApplication {
public:
    explicit BoundTestApplication(bool asDaemon = true)
    {
        daemon = asDaemon;
        char name[] = "/tmp/qx-test-config-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        configFile = name;
        configPath = configFile;
        initializeAndLoadConfig();
        bindHandlers();
    }
    ~BoundTestApplication() override
    {
        unbindHandlers();
        std::remove(configFile.c_str());
    }

private:
    std::string configFile;
};

// A connection manager that only reports a chosen number of connections and peer texts.
class FakeConnectionManager : public ConnectionManagerBase {
public:
    size_t count = 0;
    size_t connectionCount() override { return count; }
    bool queueMsg(uint16_t, Message&) override { return false; }
    wxString getConnectionName(uint16_t) override { return wxString(); }
};

// A driver that counts what it is asked and attaches nothing.
class CountingClientDriver : public ClientDriver {
public:
    size_t attached = 0;
    size_t handedOver = 0;
    bool trace = false;
    bool start() override { return true; }
    void stop() override {}
    size_t attachedDeviceCount() override { return attached; }
    uint16_t attachedPort(uint16_t, uint32_t) override { return 0; }
    void driverTxPut(uint8_t* message, uint16_t) override
    {
        ++handedOver;
        std::free(message);
    }
    void setTraceMessages(bool on) override { trace = on; }
};
