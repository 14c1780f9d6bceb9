#pragma once
// A real LinuxClientDriver between the fake vhci_hcd (with its kernel ends) and the
// in-process fake server.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/WxTestEnvironment.h"
#include "tests/support/usb/FakeUsbServer.h"
#include "tests/support/usb/FakeVhci.h"
#include "usbdevice/LinuxClientDriver.h"

inline std::string uniqueListenerName()
{
    static std::atomic<int> counter {0};
    return "qx_usbip_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

struct DriverHarness {
    std::shared_ptr<FakeVhci> vhci;
    std::shared_ptr<FakeUsbServer> server;
    std::unique_ptr<LinuxClientDriver> driver;

    explicit DriverHarness(KernelVersion kernel = {6, 1}, int controllers = 1)
        : vhci(std::make_shared<FakeVhci>(controllers)), server(std::make_shared<FakeUsbServer>())
    {
        ClientDriverSeams seams;
        seams.server = server;
        seams.vhci = vhci;
        seams.kernel = kernel;
        seams.listenerName = uniqueListenerName();
        driver = std::make_unique<LinuxClientDriver>(nullptr, seams);
        server->setDriver(driver.get());
        server->addConnection(1);
    }

    ~DriverHarness()
    {
        if (driver)
            driver->stop();
        server->setDriver(nullptr);
        driver.reset();
    }

    bool start() { return driver->start(); }

    // Binds a device and waits until the fake kernel holds its socket on the port.
    std::shared_ptr<FakeKernelDevice> attach(uint16_t connectionId, uint32_t address, uint8_t speedCode, int port)
    {
        server->deliver(connectionId, FakeUsbServer::bindAck(address, speedCode));
        auto dev = vhci->waitForAttach(port);
        if (dev) {
            // Attached once the driver recorded the port.
            for (int i = 0; i < 500 && driver->attachedPort(connectionId, address) == 0; ++i)
                usleep(2000);
        }
        return dev;
    }
};
