/*
 * Runs protocol code against objects that live in memory and record what reaches them. A handler
 * is given a FakeLink, which owns a PeerTransport and returns copies of its facts; what the
 * handler queues on the link lands in sent, and what it passes to the client driver lands in
 * RecordingDriver. The link and the driver each fill their message vectors under their own mutex.
 * The vectors are public, so a test that reads them while another thread may still write has to
 * take that mutex too.
 */
#pragma once
// A protocol handler's surroundings for tests: a connection that records what is queued
// on it, a transport with a chosen host, port and peer address, and a client driver that
// keeps what it is handed.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <wx/app.h>

#include "core/Subsystems.h"
#include "serverlink/MessageCatalogue.h"
#include "serverlink/ProtocolHandler.h"
#include "tests/support/MemoryTransport.h"

class PeerTransport : public MemoryTransport {
public:
    PeerTransport(const wxString& h, int p)
    {
        host = h;
        port = p;
    }
    // The port in the peer address is the one given to the constructor, converted to network
    // order; only the IP address is chosen here.
    void setPeer(const char* ipv4)
    {
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ipv4, &in.sin_addr);
        std::memcpy(&peer, &in, sizeof(in));
        peerLength = sizeof(in);
    }
    int getPeerName(sockaddr* address, socklen_t* length) override
    {
        // Until setPeer has run, or if the caller's buffer is smaller than a sockaddr_in, the call
        // fails and leaves both arguments untouched. Nothing is truncated to fit.
        if (!peerLength || *length < peerLength)
            return -1;
        std::memcpy(address, &peer, peerLength);
        *length = peerLength;
        return 0;
    }

private:
    sockaddr_storage peer {};
    socklen_t peerLength = 0;
};

class FakeLink : public ProtocolLink {
public:
    explicit FakeLink(uint16_t id, const wxString& host = "127.0.0.1", int port = 7575) : transport(host, port)
    {
        facts.connectionId = id;
        facts.host = host;
        facts.port = port;
        facts.serverName = wxString::Format("Server%u", id);
        facts.serverSerial = wxString::Format("SERIAL-%u", id);
        facts.interfaceName = "eth0";
        facts.serverMajor = 5;
        // The sum is cut to one byte and repeated through the uuid: id 1 gives 0x11 in each byte,
        // so links with different small ids also have different uuids.
        facts.uuid.fill(uint8_t(0x10 + id));
    }
    uint16_t getConnectionId() const override { return facts.connectionId; }
    // The transport is a member of the link, so the pointer is valid only as long as the link and
    // must not be deleted by the caller.
    Transport* getTransport() const override { return const_cast<PeerTransport*>(&transport); }
    ConnectionEvent makeConnectionEvent() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return facts;
    }
    bool isUaspSupported() override { return uasp; }
    void queueMsg(Message msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(std::move(msg));
    }
    void setVersion(uint8_t major, uint8_t minor, uint8_t revision)
    {
        facts.serverMajor = major;
        facts.serverMinor = minor;
        facts.serverRevision = revision;
    }

    ConnectionEvent facts;
    PeerTransport transport;
    bool uasp = false;
    std::mutex mutex;
    std::vector<Message> sent;
};

class RecordingDriver : public ClientDriver {
public:
    bool start() override { return true; }
    void stop() override {}
    size_t attachedDeviceCount() override { return 0; }
    uint16_t attachedPort(uint16_t, uint32_t) override { return 0; }
    void beforeUnbind(uint32_t address, uint16_t connectionId) override
    {
        unbinds.push_back({address, connectionId});
    }
    void driverTxPut(uint8_t* message, uint16_t connectionId) override
    {
        // The three vectors grow together under one lock, so the same index in received,
        // connections and eventsQueuedFirst describes the same message.
        std::lock_guard<std::mutex> lock(mutex);
        // Whether an event was already queued on the application when the message came.
        eventsQueuedFirst.push_back(wxAppConsole::GetInstance() && wxAppConsole::GetInstance()->HasPendingEvents());
        received.push_back(Message::adopt(message));
        connections.push_back(connectionId);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    std::mutex mutex;
    std::vector<Message> received;
    std::vector<uint16_t> connections;
    std::vector<bool> eventsQueuedFirst;
    std::vector<std::pair<uint32_t, uint16_t>> unbinds;
};

// An incoming message with a payload of len bytes (zero-filled).
inline Message incoming(uint8_t type, uint32_t len, uint32_t address = 0)
{
    Message msg = Message::create(type, len);
    msg.header().address = address;
    return msg;
}

inline Message withResult(uint8_t type, int32_t result, uint32_t address = 0)
{
    Message msg = incoming(type, 4, address);
    // The four payload bytes asked for above are the room for this int32, which is written at
    // offset 33.
    writeField<int32_t>(msg, 33, result);
    return msg;
}
