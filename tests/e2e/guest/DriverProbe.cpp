// The client driver alone against a real kernel, for the guest: one server connection
// (login, bind, the USB traffic both ways) carried by the client's own transport, the
// real LinuxClientDriver attaching the bound device to vhci_hcd, and the kernel device
// monitor whose node reports the driver ties to that device. No lookup, device-use logic
// or command interface: a failure here is the data plane's or the node matching's.
//
//   qx-driver-probe HOST PORT ADDRESS [kvm]
// Prints "attached vhci port N" once the device is attached and "bound NODE ..." for every
// node bound to it; SIGUSR1 switches the driver's debug mode and message tracing on (and
// off with the next one); on SIGTERM or SIGINT asks the server to release the device,
// waits for the detach, stops the driver and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/KernelDeviceMonitor.h"
#include "core/RequestPayloads.h"
#include "serverlink/Message.h"
#include "tests/e2e/guest/KvmRole.h"
#include "serverlink/TCPTransport.h"
#include "usbdevice/LinuxClientDriver.h"

namespace {

constexpr uint16_t kConnectionId = 1;
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t debugToggles = 0;

void onSignal(int)
{
    stopRequested = 1;
}

void onDebugSignal(int)
{
    debugToggles = debugToggles + 1;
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

// The main thread's share of the work: queued events (the monitor's reports, the driver's
// bound events), log lines of other threads, and the debug switch (SIGUSR1 turns the
// driver's debug mode and message tracing on, the next one off again).
LinuxClientDriver* probeDriver = nullptr;
int debugTogglesSeen = 0;

void serviceMainThread()
{
    while (debugTogglesSeen != debugToggles && probeDriver) {
        ++debugTogglesSeen;
        const bool on = debugTogglesSeen % 2 == 1;
        SetDebugLevelPayload level;
        level.on = on ? 1 : 0;
        level.marker = "e2e42";
        postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, level);
        probeDriver->setTraceMessages(on);
        std::printf("debug %s\n", on ? "on" : "off");
        std::fflush(stdout);
    }
    wxTheApp->ProcessPendingEvents();
    wxLog::FlushActive();
}

bool waitFor(const std::function<bool()>& pred, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        serviceMainThread();
        if (pred())
            return true;
        usleep(50000);
    }
    serviceMainThread();
    return pred();
}

// The server's device records, standing in for the application's connection table.
struct DeviceTable {
    std::mutex lock;
    struct Record {
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        wxString serial;
    };
    std::map<uint32_t, Record> records;

    void add(const Message& msg)
    {
        if (msg.payloadLength() < 137)
            return;
        const uint8_t* p = msg.payload();
        Record r;
        std::memcpy(&r.idVendor, p, 2);
        std::memcpy(&r.idProduct, p + 2, 2);
        uint32_t address = 0;
        std::memcpy(&address, p + 132, 4);
        if (msg.payloadLength() >= 434)
            r.serial = wxString::FromUTF8(reinterpret_cast<const char*>(p + 306), strnlen(
                reinterpret_cast<const char*>(p + 306), 128));
        std::lock_guard<std::mutex> g(lock);
        records[address] = r;
    }
    std::shared_ptr<DeviceNodeSources> sources()
    {
        auto s = std::make_shared<DeviceNodeSources>();
        s->connectionName = [](uint16_t id) { return id == kConnectionId ? wxString("QXPROBE") : wxString(); };
        s->findDeviceSerial = [this](uint16_t id, uint32_t address, uint16_t& vendor, uint16_t& product, bool& found) {
            std::lock_guard<std::mutex> g(lock);
            auto it = records.find(address);
            found = id == kConnectionId && it != records.end();
            if (!found)
                return wxString();
            vendor = it->second.idVendor;
            product = it->second.idProduct;
            return it->second.serial;
        };
        s->findDeviceInfo = [this](uint16_t id, uint32_t address, uint32_t&, Id16&, uint8_t&, uint8_t&, bool& found) {
            std::lock_guard<std::mutex> g(lock);
            found = id == kConnectionId && records.count(address);
        };
        return s;
    }
};

struct BoundPrinter : wxEvtHandler {
    void onBound(wxThreadEvent& e)
    {
        if (auto p = payloadOf<OsDeviceBoundEventPayload>(e)) {
            std::printf("bound %s to device %u of connection %u (%04x:%04x serial %s, connection %s)\n",
                        p->osDevice.utf8_str().data(), p->address, p->connectionId, p->idVendor, p->idProduct,
                        p->deviceSerial.utf8_str().data(), p->connectionName.utf8_str().data());
            std::fflush(stdout);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "kvm") == 0)) {
        std::fprintf(stderr, "usage: %s HOST PORT ADDRESS [kvm]\n", argv[0]);
        return 2;
    }
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer wx(argc, argv);
    const uint32_t address = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    TCPTransport transport(-1, nullptr, argv[1], std::atoi(argv[2]), false);
    wxString err = transport.connect();
    if (!err.empty()) {
        std::fprintf(stderr, "connect: %s\n", err.utf8_str().data());
        return 1;
    }
    auto sink = std::make_shared<ProbeSink>(transport);
    DeviceTable table;
    ClientDriverSeams seams;
    seams.server = sink;
    seams.nodeSources = table.sources();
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
            case MSG_DEVICE_INFO:
                table.add(msg);
                break;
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

    BoundPrinter printer;
    wxTheApp->Bind(wxEVT_THREAD, &BoundPrinter::onBound, &printer, EVT_OS_SERIAL_DEVICE_BOUND);
    // kvm: the bound node is a keyboard/mouse emulator dongle, opened and set up.
    std::unique_ptr<KvmRole> kvm = argc == 5 ? std::make_unique<KvmRole>() : nullptr;
    std::atomic<bool> monitorStop {false};
    std::thread monitor([&] { linuxMonitoringThreadRoutine(monitorStop); });

    probeDriver = &driver;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGUSR1, onDebugSignal);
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
        waitFor([] { return stopRequested != 0; }, 24 * 3600);
        kvm.reset();  // closes the tty before the device goes
        Message unbind = Message::create(MSG_UNBIND, 0);
        unbind.header().address = address;
        if (!sink->send(unbind) || !waitFor([&] { return driver.attachedPort(kConnectionId, address) == 0; }, 20)) {
            std::fprintf(stderr, "device %u was not detached after the release\n", address);
            rc = 1;
        } else {
            std::printf("detached\n");
        }
    }
    monitorStop = true;
    monitor.join();
    driver.stop();
    transport.close();
    reader.join();
    wxTheApp->Unbind(wxEVT_THREAD, &BoundPrinter::onBound, &printer, EVT_OS_SERIAL_DEVICE_BOUND);
    std::printf("driver stopped, %llu requests forwarded, %llu replies written, %llu dropped\n",
                static_cast<unsigned long long>(driver.requestsForwarded()),
                static_cast<unsigned long long>(driver.stats().repliesWritten.load()),
                static_cast<unsigned long long>(driver.stats().repliesDropped.load()));
    std::printf("probe exit %d\n", rc);
    return rc;
}
