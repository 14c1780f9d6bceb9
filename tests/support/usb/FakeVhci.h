#pragma once
// A vhci_hcd stand-in for the client driver's VhciControl: status files in the kernel's
// format (one per controller, high-speed ports then super-speed ports), an attach that
// takes its own reference to the client's socket inside the write as the kernel does (so
// the client may close its descriptor right after), a detach that shuts that socket down,
// and the kernel's refusals (port in use, wrong hub for the speed, unknown port).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/usb/FakeKernel.h"
#include "usbdevice/VhciHcd.h"

class FakeVhci : public VhciControl {
public:
    // controllers status files, each with portsPerHalf high-speed then super-speed ports.
    explicit FakeVhci(int controllers = 1, int portsPerHalf = 8);
    ~FakeVhci() override;

    int readStatus(int n, std::string& text, size_t maxBytes) override;
    Result attach(const std::string& text, int& err) override;
    Result detach(const std::string& text, int& err) override;

    // The status file n as the kernel prints it.
    std::string renderStatus(int n);
    // Marks a port used (as if some other program had attached there).
    void occupy(int port);

    // The kernel end of the device on a port; null when the port is free.
    std::shared_ptr<FakeKernelDevice> device(int port);
    // Waits until a port is attached and returns its device.
    std::shared_ptr<FakeKernelDevice> waitForAttach(int port, int timeoutMs = 5000);
    std::vector<std::string> attachTexts();
    std::vector<std::string> detachTexts();
    size_t attachedCount();

    // When set, an attach hands the kernel's reference to the socket to this instead of a
    // FakeKernelDevice (the benchmark drives the socket itself); it owns the descriptor.
    std::function<void(int fd, uint32_t devid, int port)> takeSocket;

    // Failures on demand: the next attach or detach fails to open or to write.
    Result failNextAttach = Result::Ok;
    Result failNextDetach = Result::Ok;

private:
    struct Port {
        int number = 0;
        bool superSpeed = false;
        int status = 4;  // 4 free, 6 used
        int speed = 0;
        uint32_t devid = 0;
        int sockfd = 0;
        std::shared_ptr<FakeKernelDevice> device;
    };
    Port* findPort(int number);

    int controllers_;
    int portsPerHalf_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Port> ports_;
    std::vector<std::unique_ptr<SeqnumCounter>> counters_;  // per controller half
    std::vector<std::string> attachTexts_;
    std::vector<std::string> detachTexts_;
};
