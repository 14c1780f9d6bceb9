#pragma once
// What the application core owns of the other subsystems, seen from the core. The
// subsystems implement these; the executable hands the core their factories, so the core
// library depends on none of them and tests can plug in their own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

class LocalApplication;
class Controller;
class Message;
class TxParker;

// The local command interface (pipes and socket).
class IPCServer {
public:
    virtual ~IPCServer() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

// The client driver that attaches remote devices to the kernel; created on first need.
// The defaults let test doubles implement only what they need.
class ClientDriver : public wxEvtHandler {
public:
    ~ClientDriver() override = default;
    // Starts the listener and threads; false leaves nothing running.
    virtual bool start() { return true; }
    // Detaches every device and joins every thread (bounded in time).
    virtual void stop() {}
    // Number of devices attached right now (read under the driver's own lock).
    virtual size_t attachedDeviceCount() = 0;
    // The vhci_hcd port plus one of an attached device; 0 when it is not attached.
    virtual uint16_t attachedPort(uint16_t /*connectionId*/, uint32_t /*address*/) { return 0; }
    // Called by the protocol handler before it asks a server to release a device.
    virtual void beforeUnbind(uint32_t /*address*/, uint16_t /*connectionId*/) {}
    // The driver's transmit queue: the protocol handler hands over the server's USB replies
    // and bind/unbind acknowledgements of a connection here. Takes over one whole message
    // block allocated with malloc (a released Message); null asks the transmit thread to end.
    virtual void driverTxPut(uint8_t* message, uint16_t /*connectionId*/) { std::free(message); }
    // The same, from a caller that hands over several replies at once (a burst read from
    // one server): with `more` the driver may keep the reply gathered until the same
    // thread's next call without it, or its driverTxFlush(), and write them together.
    virtual void driverTxPutBatch(uint8_t* message, uint16_t connectionId, bool /*more*/)
    {
        driverTxPut(message, connectionId);
    }
    // The same for a reply whose size bytes the caller only lends: they stay valid until
    // the calling thread's run ends (a call without `more`, or driverTxFlush) and no
    // longer. The driver writes them from there or keeps a copy.
    virtual void driverTxPutLent(const uint8_t* message, uint32_t size, uint16_t connectionId, bool more)
    {
        auto* copy = static_cast<uint8_t*>(std::malloc(size));
        if (!copy)
            return;
        std::memcpy(copy, message, size);
        driverTxPutBatch(copy, connectionId, more);
    }
    // Ends the calling thread's run of driverTxPutBatch calls.
    virtual void driverTxFlush() {}
    // Logs every message passed between the kernel side and the servers.
    virtual void setTraceMessages(bool /*on*/) {}
};

// Finds servers and owns the connections to them.
class ConnectionManagerBase : public wxEvtHandler {
public:
    ~ConnectionManagerBase() override = default;
    // Number of connections in the manager's map (read under its lock).
    virtual size_t connectionCount() { return 0; }
    // The numeric peer address of the connection's transport (no brackets, no port);
    // empty when there is no such connection or the address cannot be read.
    virtual wxString connectionPeerAddress(uint16_t /*connectionId*/) { return wxString(); }
    // The transport's description of its TLS peer certificate; empty when none.
    virtual wxString connectionPeerCertificateInfo(uint16_t /*connectionId*/) { return wxString(); }
    // Any thread: hands a ready-made protocol message to the connection with that id.
    // True: the connection took it (msg is empty). False: no such connection; the message
    // is still the caller's.
    virtual bool queueMsg(uint16_t connectionId, Message& msg) = 0;
    // The same for several (non-null) messages in order, written together where they can
    // be. Returns how many from the front were taken (all, or none when there is no such
    // connection); those not taken are still the caller's.
    // (A plain one-by-one default would need the message type here: core does not know it.)
    virtual size_t queueMsgs(uint16_t /*connectionId*/, Message* /*msgs*/, size_t /*count*/) { return 0; }
    // The same, the frames that would be written at once handed to parker to go out with
    // its next wait (see TxParker); by default sent as queueMsgs sends them.
    virtual size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& /*parker*/)
    {
        return queueMsgs(connectionId, msgs, count);
    }
    // The name under which the connection was found (its server serial once logged in);
    // empty when there is no such connection.
    virtual wxString getConnectionName(uint16_t connectionId) = 0;
};

// The device-use logic (use and release, auto-use rules, saved passwords, event hooks).
// It binds its handlers on the application object when started and unbinds them when
// stopped.
class DeviceUseLogic {
public:
    virtual ~DeviceUseLogic() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The KVM part's non-window half (adapter tracking, companion use, keyboard pass-through,
// hub control). It binds its handlers on the application object when started and unbinds
// them when stopped.
class KvmManagerComponent {
public:
    virtual ~KvmManagerComponent() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

struct AppComponents {
    std::function<std::unique_ptr<IPCServer>(LocalApplication&, bool daemon)> makeIPCServer;
    std::function<std::unique_ptr<ConnectionManagerBase>(LocalApplication&)> makeConnectionManager;
    std::function<std::unique_ptr<ClientDriver>(LocalApplication&)> makeClientDriver;
    // Preloads the vhci_hcd kernel module; true when the driver is ready to use.
    std::function<bool()> preloadClientDriver;
    std::function<std::unique_ptr<DeviceUseLogic>(LocalApplication&)> makeDeviceUse;
};

// Made apart from AppComponents: a client without the KVM part leaves it unset.
using KvmManagerFactory = std::function<std::unique_ptr<KvmManagerComponent>(LocalApplication&)>;
