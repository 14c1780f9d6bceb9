// The local USB/IP listener, and attaching devices to vhci_hcd and detaching them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/ThreadName.h"
#include "usbdevice/LinuxClientDriver.h"

namespace {

socklen_t listenerAddress(const std::string& name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    size_t len = std::min(name.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, name.data(), len);
    // Linux's abstract namespace: the name's first byte becomes a zero byte.
    addr.sun_path[0] = '\0';
    return socklen_t(offsetof(sockaddr_un, sun_path) + len);
}

// Reply data the kernel has not read yet that a device socket holds (the kernel counts
// about twice this, bookkeeping included). The default holds about three 64 KiB replies:
// a run of large replies read from a server in one go then no longer fits, and its
// handing thread leaves the rest to the transmit thread, a wake-up, a thread switch and a
// second write later. This holds the server connection's whole read-ahead (256 KiB) with
// room to spare; still a bound, for a kernel end that stops reading.
constexpr int kReplySocketBuffer = 512 * 1024;
// Freed message blocks a device's receive thread keeps for its next requests: as much as
// the messages it makes ready for a run of large out transfers hold.
constexpr size_t kRxKeptBlockBytes = 256 * 1024;

void widenReplyBuffer(int fd)
{
    int bytes = kReplySocketBuffer;
    // Past the system's limit for unprivileged sockets only with CAP_NET_ADMIN (the
    // daemon's case); otherwise as far as that limit allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// Offsets in a bind acknowledgement.
constexpr size_t kBindAckSpeed = 37;
constexpr size_t kBindAckDescriptors = 38;
constexpr size_t kBindAckName = kBindAckDescriptors + kDescriptorBlockSize;

std::string bindAckName(const Message& msg)
{
    if (msg.size() <= kBindAckName)
        return "";
    const char* p = reinterpret_cast<const char*>(msg.data() + kBindAckName);
    size_t max = msg.size() - kBindAckName;
    return std::string(p, strnlen(p, max));
}

}  // namespace

bool LinuxClientDriver::startUSBIPServer()
{
    listenSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        int err = errno;
        wxLogError("Creating socket for unix domain server, error %lu (%s)", (unsigned long)err, std::strerror(err));
        return false;
    }
    sockaddr_un addr;
    socklen_t len = listenerAddress(seams.listenerName, addr);
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        wxLogError("bind unix domain socket server, error %lu (%s)", (unsigned long)err, std::strerror(err));
        ::close(listenSocket);
        listenSocket = -1;
        return false;
    }
    if (::listen(listenSocket, 5) != 0) {
        int err = errno;
        wxLogError("listen unix domain socket server, error %lu (%s)", (unsigned long)err, std::strerror(err));
        ::close(listenSocket);
        listenSocket = -1;
        return false;
    }
    stopping = false;
    acceptThread = std::thread([this] { usbipServerThreadRoutine(); });
    return true;
}

void LinuxClientDriver::reapFinishedRxThreads()
{
    std::lock_guard<std::mutex> lock(rxThreadsLock);
    for (auto it = rxThreads.begin(); it != rxThreads.end();) {
        if (it->done->load()) {
            it->thread.join();
            foldForwarded(it->forwarded.get());
            it = rxThreads.erase(it);
        } else {
            ++it;
        }
    }
}

void LinuxClientDriver::usbipServerThreadRoutine()
{
    nameThisThread("qx-drv-accept");
    const pid_t self = ::getpid();
    for (;;) {
        int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR && !stopping)
                continue;
            int err = errno;
            if (!stopping)
                wxLogError("accept unix domain socket server failed, error %lu (%s)", (unsigned long)err,
                           std::strerror(err));
            return;
        }
        // Only the client's own connections are served: the name is reachable by every
        // local process, and a stranger must not get to talk to our servers.
        ucred cred {};
        socklen_t credLen = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.pid != self) {
            ::close(fd);
            continue;
        }
        reapFinishedRxThreads();
        widenReplyBuffer(fd);
        auto socket = std::make_shared<DeviceSocket>(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto forwarded = std::make_shared<std::atomic<uint64_t>>(0);
        {
            std::lock_guard<std::mutex> lock(rxThreadsLock);
            if (stopping) {
                socket->close();
                return;
            }
            rxForwarded.push_back(forwarded);
            rxThreads.push_back({std::thread([this, socket, done, forwarded] {
                                     tRxForwarded = forwarded.get();
                                     // Its runs of requests make and free a message each,
                                     // and it never holds a server's.
                                     Message::keepBlocks(kRxKeptBlockBytes);
                                     usbipRxThreadRoutine(socket, done);
                                     tRxForwarded = nullptr;
                                 }),
                                 socket, done, forwarded});
        }
        {
            std::lock_guard<std::mutex> lock(acceptedLock);
            acceptedSockets.push_back(socket);
        }
        acceptedChanged.notify_all();
    }
}

std::shared_ptr<DeviceSocket> LinuxClientDriver::connectToListener(int& clientFd)
{
    {
        // A connection accepted after an earlier attach gave up waiting belongs to nobody.
        std::lock_guard<std::mutex> lock(acceptedLock);
        for (auto& s : acceptedSockets)
            s->close();
        acceptedSockets.clear();
    }
    clientFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientFd < 0) {
        int err = errno;
        wxLogError("socket create failed, error %lu (%s)", (unsigned long)err, std::strerror(err));
        return nullptr;
    }
    sockaddr_un addr;
    socklen_t len = listenerAddress(seams.listenerName, addr);
    if (::connect(clientFd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        wxLogError("connect failed, error %lu (%s)", (unsigned long)err, std::strerror(err));
        ::close(clientFd);
        clientFd = -1;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(acceptedLock);
    acceptedChanged.wait_for(lock, std::chrono::milliseconds(seams.acceptWaitMs),
                             [&] { return !acceptedSockets.empty() || stopping; });
    if (acceptedSockets.empty()) {
        lock.unlock();
        wxLogError("connect failed, error %lu (%s)", (unsigned long)ETIMEDOUT, std::strerror(ETIMEDOUT));
        ::close(clientFd);
        clientFd = -1;
        return nullptr;
    }
    auto socket = acceptedSockets.front();
    acceptedSockets.pop_front();
    return socket;
}

void LinuxClientDriver::requestStopUsing(uint32_t address, uint16_t connectionId)
{
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void LinuxClientDriver::handleDeviceBindAckMsg(Message& msg, uint16_t connectionId)
{
    uint32_t address = msg.header().address;
    // A message too short to hold the speed cannot be attached.
    if (msg.payloadLength() < 5) {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, -1);
        requestStopUsing(address, connectionId);
        return;
    }
    uint8_t speedCode = msg.data()[kBindAckSpeed];
    int kernelSpeed = kernelSpeedFromCode(speedCode);
    if (speedCode == 3 && !kernel.usesNewVhciLayout()) {
        wxString name = wxString::FromUTF8(bindAckName(msg).c_str());
        wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel "
                     "4.13 or later",
                     name);
        requestStopUsing(address, connectionId);
        wxString text = wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port "
                                         "before using.\nOR use Linux kernel 4.13 or later",
                                         name);
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, wxOK | wxICON_EXCLAMATION));
        return;
    }
    uint64_t key = deviceKey(connectionId, address);
    if (deviceByKey(key)) {
        // A second acknowledgement for a device already attached would put it on a second
        // port that no detach ever frees.
        wxLogMessage("Device %u of connection %u is already attached, ignoring the second bind", address,
                     unsigned(connectionId));
        return;
    }
    int port = bindDevice(msg, connectionId, kernelSpeed);
    if (port < 0) {
        requestStopUsing(address, connectionId);
        return;
    }
    std::lock_guard<std::mutex> lock(attachedPortsLock);
    attachedPorts.emplace(key, uint16_t(port + 1));
}

int LinuxClientDriver::bindDevice(const Message& msg, uint16_t connectionId, int kernelSpeed)
{
    uint32_t address = msg.header().address;
    int port = findFreeVhciPort(*vhci, kernel.usesNewVhciLayout(), kernelSpeed);
    if (port < 0)
        return -1;
    int clientFd = -1;
    std::shared_ptr<DeviceSocket> socket = connectToListener(clientFd);
    if (!socket)
        return -1;
    uint8_t deviceId = compressAddress(address, connectionId);
    if (deviceId == 0) {
        // Without an id of its own every request of the device would be lost.
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        ::close(clientFd);
        socket->close();
        return -1;
    }
    auto device = std::make_shared<AttachedDevice>();
    device->key = deviceKey(connectionId, address);
    device->connectionId = connectionId;
    device->address = address;
    device->deviceId = deviceId;
    device->portNumber = port;
    device->socket = socket;
    device->descriptorBlock.assign(kDescriptorBlockSize, 0);
    if (msg.size() > kBindAckDescriptors) {
        size_t n = std::min(kDescriptorBlockSize, size_t(msg.size()) - kBindAckDescriptors);
        std::memcpy(device->descriptorBlock.data(), msg.data() + kBindAckDescriptors, n);
    }
    {
        // Known before the kernel can send its first request.
        std::lock_guard<std::mutex> lock(attachedDevicesLock);
        attachedDevices[device->key] = device;
        devicesById[deviceId] = device;
    }
    int err = 0;
    VhciControl::Result r = vhci->attach(formatAttachText(unsigned(port), clientFd, deviceId, unsigned(kernelSpeed)), err);
    ::close(clientFd);
    if (r != VhciControl::Result::Ok) {
        if (r == VhciControl::Result::OpenFailed)
            wxLogError("Open error %lu while attaching device to the virtual host controller", (unsigned long)err);
        else
            wxLogError("Write error %lu while attaching device to the virtual host controller", (unsigned long)err);
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        {
            std::lock_guard<std::mutex> lock(attachedDevicesLock);
            attachedDevices.erase(device->key);
            if (devicesById[deviceId] == device)
                devicesById[deviceId] = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(device->lock);
            device->detached = true;
        }
        socket->close();
        return -1;
    }
    return port;
}

void LinuxClientDriver::detachDevice(const std::shared_ptr<AttachedDevice>& device)
{
    int err = 0;
    VhciControl::Result r = vhci->detach(std::to_string(device->portNumber), err);
    if (r == VhciControl::Result::OpenFailed)
        wxLogError("Open error %lu when detaching device from virtual host controller", (unsigned long)err);
    else if (r == VhciControl::Result::WriteFailed)
        wxLogError("Write error %lu when detaching device from virtual host controller", (unsigned long)err);
    if (r != VhciControl::Result::Ok)
        wxLogError("Failed to detach device from vhci_hcd");
    {
        // Requests still waiting for the server are forgotten with the device: their
        // answers must never reach whatever socket comes next.
        std::lock_guard<std::mutex> lock(device->lock);
        device->detached = true;
        device->pending.clear();
    }
    device->socket->close();
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(Message& msg, uint16_t connectionId)
{
    uint64_t key = deviceKey(connectionId, msg.header().address);
    std::shared_ptr<AttachedDevice> device;
    {
        std::lock_guard<std::mutex> lock(attachedDevicesLock);
        auto it = attachedDevices.find(key);
        if (it != attachedDevices.end()) {
            device = it->second;
            attachedDevices.erase(it);
            if (devicesById[device->deviceId] == device)
                devicesById[device->deviceId] = nullptr;
        }
    }
    if (device)
        detachDevice(device);
    std::lock_guard<std::mutex> lock(attachedPortsLock);
    attachedPorts.erase(key);
}
