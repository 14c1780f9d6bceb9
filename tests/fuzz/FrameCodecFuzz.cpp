// Frame codec under hostile input: the bytes are a received stream, read in chunks whose
// size the first byte picks. Every message that comes out must be self-consistent, go
// through every reader without reading past its block, and survive a send/read round trip
// unchanged. Built as a libFuzzer target (QX_FUZZ, clang) and as the corpus runner.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/log.h>

#include "serverlink/MessageCatalogue.h"
#include "tests/support/MemoryTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxLogNull quiet;
    if (size == 0)
        return 0;
    const size_t chunk = (data[0] % 16) + 1 + (data[0] >= 128 ? 4096 : 0);
    MemoryTransport rx(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
    for (int i = 0; i < 64; ++i) {
        Message msg = rx.readMsg();
        if (!msg)
            break;
        if (msg.size() != kHeaderSize + uint64_t(msg.payloadLength()) || msg.payloadLength() < fixedPayloadLength(msg.type()))
            std::abort();
        LoginAckRecord ack;
        DeviceInfoRecord dev;
        ServerConfigRecord cfg;
        std::vector<GadgetEntry> gadgets;
        readLoginAck(msg, ack);
        readDeviceInfo(msg, dev);
        readServerConfig(msg, cfg);
        readGadgets(msg, gadgets);
        // Server texts are bounded whatever the message holds.
        const size_t textLimit = kMaxServerTextBytes + std::char_traits<char>::length(kTextCutMarker);
        if (readMessageText(msg).length() > textLimit || readNoticeText(msg).length() > textLimit
            || readListText(msg).length() > kMaxServerListBytes + textLimit)
            std::abort();
        (void)readResult(msg);
        (void)readBoundTime(msg);

        const std::string original(reinterpret_cast<const char*>(msg.data()), msg.size());
        MemoryTransport tx;
        tx.setCompressionLimit(data[0] & 1 ? 0 : 384);
        if (!tx.sendMsg(msg, false))
            std::abort();
        MemoryTransport back(tx.written);
        Message again = back.readMsg();
        if (!again || std::string(reinterpret_cast<const char*>(again.data()), again.size()) != original)
            std::abort();
    }
    return 0;
}
