// The client driver alone against a real kernel, for the guest: one server connection
// (login, bind, the USB traffic both ways) carried by the client's own transport, and the
// real LinuxClientDriver attaching the bound device to vhci_hcd. No application object,
// lookup or command interface: a failure here is the data plane's.
//
//   qx-driver-probe HOST PORT ADDRESS
// Prints "attached vhci port N" once the device is attached; on SIGTERM or SIGINT asks
// the server to release the device, waits for the detach, stops the driver and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <wx/init.h>

#include "serverlink/Message.h"
#include "serverlink/TCPTransport.h"
#include "usbdevice/LinuxClientDriver.h"

namespace {

constexpr uint16_t kConnectionId = 1;
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

// The driver's way to its server: the transport's single writer, under a lock.
class ProbeSink : public ServerSink {
public:
    explicit ProbeSink(Transport& t) : transport(t) {}
    bool queueMsg(uint16_t connectionId, Message msg) override
    {
        if (connectionId != kConnectionId)
            return false;
        return send(msg);
    }
    bool serverVersion(uint16_t connectionId, ServerVersion& out) override
    {
        if (connectionId != kConnectionId)
            return false;
        out = version;
        return true;
    }
    bool send(Message& msg)
    {
        std::lock_guard<std::mutex> lock(sendLock);
        return transport.sendMsg(msg, false);
    }
    ServerVersion version {5, 1, 0};

private:
    Transport& transport;
    std::mutex sendLock;
};

bool waitFor(const std::function<bool()>& pred, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (pred())
            return true;
        usleep(50000);
    }
    return pred();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT ADDRESS\n", argv[0]);
        return 2;
    }
    wxInitializer wx;
    const uint32_t address = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    TCPTransport transport(-1, nullptr, argv[1], std::atoi(argv[2]), false);
    wxString err = transport.connect();
    if (!err.empty()) {
        std::fprintf(stderr, "connect: %s\n", err.utf8_str().data());
        return 1;
    }
    auto sink = std::make_shared<ProbeSink>(transport);
    ClientDriverSeams seams;
    seams.server = sink;
    LinuxClientDriver driver(nullptr, seams);
    if (!driver.start()) {
        std::fprintf(stderr, "driver did not start\n");
        return 1;
    }

    std::thread reader([&] {
        // Replies, bind and release acknowledgements go to the driver's transmit queue, as
        // the protocol handler passes them on; the rest of the server's talk is not needed.
        while (Message msg = transport.readMsg()) {
            switch (msg.type()) {
            case MSG_LOGIN_ACK:
                if (msg.payloadLength() >= 187)
                    sink->version = {msg.payload()[184], msg.payload()[185], msg.payload()[186]};
                break;
            case MSG_BIND_ACK: {
                int32_t result = 0;
                std::memcpy(&result, msg.payload(), 4);
                std::printf("bind result %d\n", result);
                std::fflush(stdout);
                if (result == 1)
                    driver.driverTxPut(msg.release(), kConnectionId);
                break;
            }
            case MSG_UNBIND_ACK:
            case MSG_CTRL_TRANSFER_ACK:
            case MSG_BULK_TRANSFER_ACK:
            case MSG_CLEAR_HALT_ACK:
            case MSG_UNLINK_ACK:
            case MSG_ISO_TRANSFER_ACK:
                driver.driverTxPut(msg.release(), kConnectionId);
                break;
            default:
                break;
            }
        }
    });

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    Message login = Message::create(MSG_LOGIN, 132);
    Message bind = Message::create(MSG_BIND, 0);
    bind.header().address = address;
    int rc = 0;
    if (!sink->send(login) || !sink->send(bind)) {
        std::fprintf(stderr, "cannot send to the server\n");
        rc = 1;
    } else if (!waitFor([&] { return driver.attachedPort(kConnectionId, address) != 0 || stopRequested; }, 30)
               || stopRequested) {
        std::fprintf(stderr, "device %u was not attached\n", address);
        rc = 1;
    } else {
        std::printf("attached vhci port %d\n", driver.attachedPort(kConnectionId, address) - 1);
        std::fflush(stdout);
        while (!stopRequested)
            usleep(50000);
        Message unbind = Message::create(MSG_UNBIND, 0);
        unbind.header().address = address;
        if (!sink->send(unbind) || !waitFor([&] { return driver.attachedPort(kConnectionId, address) == 0; }, 20)) {
            std::fprintf(stderr, "device %u was not detached after the release\n", address);
            rc = 1;
        } else {
            std::printf("detached\n");
        }
    }
    driver.stop();
    transport.close();
    reader.join();
    std::printf("driver stopped, %llu requests forwarded, %llu replies written, %llu dropped\n",
                static_cast<unsigned long long>(driver.stats().requestsForwarded.load()),
                static_cast<unsigned long long>(driver.stats().repliesWritten.load()),
                static_cast<unsigned long long>(driver.stats().repliesDropped.load()));
    std::printf("probe exit %d\n", rc);
    return rc;
}
