#pragma once
// A LocalApplication over the test program's application object: its handler table bound,
// a configuration file of its own, and slots for a fake connection manager and driver.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <wx/app.h>

#include "core/LocalApplication.h"

class TestApplication : public LocalApplication {
public:
    explicit TestApplication(bool asDaemon = true) : LocalApplication(wxTheApp)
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
    ~TestApplication() override
    {
        unbindHandlers();
        std::remove(configFile.c_str());
    }

    void setConnectionManager(std::unique_ptr<ConnectionManagerBase> manager) { connectionManager = std::move(manager); }
    void setClientDriver(std::unique_ptr<ClientDriver> driver) { clientDriver = std::move(driver); }
    void releaseConnectionManager() { connectionManager.reset(); }

protected:
    bool runToolkitInit() override { return true; }

private:
    std::string configFile;
};

// A connection manager that only reports a chosen number of connections and peer texts.
class FakeConnectionManager : public ConnectionManagerBase {
public:
    size_t count = 0;
    size_t connectionCount() override { return count; }
};

// A driver that counts what it is asked and attaches nothing.
class CountingClientDriver : public ClientDriver {
public:
    size_t attached = 0;
    size_t attachedDeviceCount() override { return attached; }
};
