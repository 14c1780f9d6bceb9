/*
 * Holds one table of emulated ports and plays the kernel's side against it. An attach text is
 * parsed and checked, then moves a free port (status 4) to used (6) with a kernel device behind
 * it; a detach text moves it back, and the status text is printed from the same table. One mutex
 * guards the table and the recorded texts, and a condition variable wakes tests that wait for an
 * attach. Failures set by a test are used up by the next call.
 */
#include "tests/support/usb/FakeVhci.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

FakeVhci::FakeVhci(int controllers, int portsPerHalf) : controllers_(controllers), portsPerHalf_(portsPerHalf)
{
    // Numbers run on across halves and controllers, so a port's number is also its index in ports_
    // and number / portsPerHalf_ picks its counter. With 2 controllers of 8 ports per half, port
    // 19 is high-speed on the second controller and uses counter 2.
    int number = 0;
    for (int c = 0; c < controllers; ++c) {
        for (int half = 0; half < 2; ++half) {
            counters_.push_back(std::make_unique<SeqnumCounter>());
            for (int i = 0; i < portsPerHalf; ++i) {
                Port p;
                p.number = number++;
                p.superSpeed = half == 1;
                ports_.push_back(p);
            }
        }
    }
}

FakeVhci::~FakeVhci()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : ports_)
        if (p.device)
            p.device->shutdown();
}

// Callers hold mutex_; the pointer goes into ports_, so it is used only under that lock.
FakeVhci::Port* FakeVhci::findPort(int number)
{
    for (auto& p : ports_)
        if (p.number == number)
            return &p;
    return nullptr;
}

std::string FakeVhci::renderStatus(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "hub port sta spd dev      sockfd local_busid\n";
    // No range check here: n must be a valid controller, as readStatus makes sure. The mutex is
    // taken inside, so a caller must not hold it.
    int first = n * portsPerHalf_ * 2;
    for (int i = first; i < first + portsPerHalf_ * 2; ++i) {
        const Port& p = ports_[size_t(i)];
        char line[128];
        int len = std::snprintf(line, sizeof(line), "%s  %04u %03u ", p.superSpeed ? "ss" : "hs", unsigned(p.number),
                                unsigned(p.status));
        if (p.status == 6)
            std::snprintf(line + len, sizeof(line) - size_t(len), "%03u %08x %06u %d-%d\n", unsigned(p.speed),
                          unsigned(p.devid), unsigned(p.sockfd), n + 1, i - first + 1);
        else
            std::snprintf(line + len, sizeof(line) - size_t(len), "000 00000000 000000 0-0\n");
        out += line;
    }
    return out;
}

int FakeVhci::readStatus(int n, std::string& text, size_t maxBytes)
{
    if (n < 0 || n >= controllers_)
        return ENOENT;
    text = renderStatus(n);
    // Cuts the text without an error, possibly in the middle of a row, like a read into a short
    // buffer.
    if (text.size() > maxBytes)
        text.resize(maxBytes);
    return 0;
}

void FakeVhci::occupy(int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (Port* p = findPort(port)) {
        // The port gets no device, so it reads as used in the status text while device() gives
        // null and attachedCount() skips it.
        p->status = 6;
        p->speed = p->superSpeed ? 5 : 3;
    }
}

VhciControl::Result FakeVhci::attach(const std::string& text, int& err)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before any check, so refused attempts show up in attachTexts() too.
    attachTexts_.push_back(text);
    if (failNextAttach != Result::Ok) {
        Result r = failNextAttach;
        failNextAttach = Result::Ok;
        err = r == Result::OpenFailed ? EACCES : EINVAL;
        return r;
    }
    unsigned port = 0, devid = 0, speed = 0;
    int fd = -1;
    if (std::sscanf(text.c_str(), "%u %d %u %u", &port, &fd, &devid, &speed) != 4) {
        err = EINVAL;
        return Result::WriteFailed;
    }
    Port* p = findPort(int(port));
    // Speed 5 belongs on the super-speed half and 1, 2 and 3 on the high-speed half. With 8 ports
    // per half, speed 3 on port 8 is refused with EINVAL, while a used port gives EBUSY whatever
    // the speed.
    bool speedOk = speed == 1 || speed == 2 || speed == 3 || speed == 5;
    if (!p || p->status != 4 || !speedOk || p->superSpeed != (speed == 5)) {
        err = p && p->status != 4 ? EBUSY : EINVAL;
        return Result::WriteFailed;
    }
    // The kernel looks the descriptor up and keeps its own reference to the socket.
    int own = ::dup(fd);
    // The port is changed only after the duplicate exists, so a bad descriptor leaves it free.
    if (own < 0) {
        err = EBADF;
        return Result::WriteFailed;
    }
    size_t half = size_t(p->number / portsPerHalf_);
    p->status = 6;
    p->speed = int(speed);
    p->devid = devid;
    // The caller's descriptor number goes into the status text, not the duplicate's.
    p->sockfd = fd;
    if (takeSocket) {
        p->device = nullptr;
        // Runs with mutex_ held, so the callback must not call back into this object's locking
        // methods.
        takeSocket(own, devid, p->number);
    } else {
        p->device = std::make_shared<FakeKernelDevice>(own, devid, counters_[half].get());
    }
    changed_.notify_all();
    err = 0;
    return Result::Ok;
}

VhciControl::Result FakeVhci::detach(const std::string& text, int& err)
{
    std::shared_ptr<FakeKernelDevice> dev;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        detachTexts_.push_back(text);
        if (failNextDetach != Result::Ok) {
            Result r = failNextDetach;
            failNextDetach = Result::Ok;
            err = r == Result::OpenFailed ? EACCES : EINVAL;
            return r;
        }
        int port = -1;
        Port* p = std::sscanf(text.c_str(), "%d", &port) == 1 ? findPort(port) : nullptr;
        // A used port without a device, such as one from occupy(), can be detached only while
        // takeSocket is set.
        if (!p || p->status != 6 || (!p->device && !takeSocket)) {
            err = EINVAL;
            return Result::WriteFailed;
        }
        // The device is taken out under the lock but shut down after it is released, so the port
        // already reads free and other calls are not held up by the shutdown.
        dev = std::move(p->device);
        p->status = 4;
        p->speed = 0;
        p->devid = 0;
        p->sockfd = 0;
        changed_.notify_all();
    }
    if (dev)
        dev->shutdown();
    err = 0;
    return Result::Ok;
}

std::shared_ptr<FakeKernelDevice> FakeVhci::device(int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Port* p = findPort(port);
    return p ? p->device : nullptr;
}

std::shared_ptr<FakeKernelDevice> FakeVhci::waitForAttach(int port, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for a device, not just for status 6: a port marked by occupy() or attached through
    // takeSocket runs into the timeout and gives null.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        Port* p = findPort(port);
        return p && p->device;
    });
    Port* p = findPort(port);
    return p ? p->device : nullptr;
}

std::vector<std::string> FakeVhci::attachTexts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attachTexts_;
}

std::vector<std::string> FakeVhci::detachTexts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return detachTexts_;
}

size_t FakeVhci::attachedCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& p : ports_)
        n += p.status == 6 && p.device ? 1 : 0;
    return n;
}
