#pragma once
// What the client driver needs of the server link: hand a message to a connection's
// transmit queue, and know the connection's server version.

#include <cstdint>

#include "core/TxParker.h"
#include "serverlink/Message.h"

struct ServerVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
};

class ServerSink {
public:
    virtual ~ServerSink() = default;
    // Queues the message on the connection; false (message freed) when there is no such
    // connection any more.
    virtual bool queueMsg(uint16_t connectionId, Message msg) = 0;
    // Several (non-null) messages in order, written together where they can be. Returns
    // how many from the front were taken; the rest are the caller's or freed.
    virtual size_t queueMsgs(uint16_t connectionId, Message* msgs, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (!queueMsg(connectionId, std::move(msgs[i])))
                return i;
        }
        return count;
    }
    // The same, the frames that would be written at once handed to parker to go out with
    // its next wait (see TxParker); by default sent as queueMsgs sends them.
    virtual size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& /*parker*/)
    {
        return queueMsgs(connectionId, msgs, count);
    }
    // The connection's server version as recorded at login; false when there is no such
    // connection.
    virtual bool serverVersion(uint16_t connectionId, ServerVersion& out) = 0;
};
