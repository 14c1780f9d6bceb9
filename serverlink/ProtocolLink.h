#pragma once
// What a protocol handler needs of the connection that owns it.

#include <cstdint>

#include "core/ConnectionEvent.h"
#include "serverlink/Message.h"

class Transport;

class ProtocolLink {
public:
    virtual ~ProtocolLink() = default;
    virtual uint16_t getConnectionId() const = 0;
    // The transport (host, port, peer address); lives as long as the connection.
    virtual Transport* getTransport() const = 0;
    // A snapshot of the connection's facts: names, serial, version, uuid, host and port.
    virtual ConnectionEvent makeConnectionEvent() = 0;
    virtual bool isUaspSupported() = 0;
    // Any thread: appends to the transmit queue (ownership passes).
    virtual void queueMsg(Message msg) = 0;
};
