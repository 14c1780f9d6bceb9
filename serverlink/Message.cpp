#include "serverlink/Message.h"

Message Message::create(uint8_t type, uint32_t payloadLength)
{
    if (payloadLength > kMaxMessageSize - kHeaderSize)
        return Message();
    auto* block = static_cast<uint8_t*>(std::calloc(1, kHeaderSize + size_t(payloadLength)));
    if (!block)
        return Message();
    Message msg(block);
    msg.header().type = type;
    msg.header().payloadLength = payloadLength;
    return msg;
}

Message Message::createUninitialized(uint32_t total)
{
    if (total < kHeaderSize || total > kMaxMessageSize)
        return Message();
    return Message(static_cast<uint8_t*>(std::malloc(total)));
}

Message Message::copyOf(const uint8_t* bytes, uint32_t size)
{
    Message msg = createUninitialized(size);
    if (msg)
        std::memcpy(msg.data(), bytes, size);
    return msg;
}
