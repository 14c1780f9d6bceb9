#include "serverlink/Message.h"

#include <malloc.h>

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

namespace {
// One block of a small message is kept per thread for its next one: a request is made,
// framed, sent and freed on one thread (the reply path's copies likewise), and the
// allocator's round trip cost more than the rest of its way from the kernel to the socket.
// Every small block is allocated this large, so any kept one fits.
constexpr size_t kKeptBlockSize = 256;
struct KeptBlock {
    uint8_t* block = nullptr;
    bool ended = false;  // the thread is ending: blocks freed later are not kept
    ~KeptBlock()
    {
        std::free(block);
        block = nullptr;
        ended = true;
    }
};
thread_local KeptBlock tKept;
}  // namespace

Message Message::createUninitialized(uint32_t total)
{
    if (total < kHeaderSize || total > kMaxMessageSize)
        return Message();
    if (total > kKeptBlockSize)
        return Message(static_cast<uint8_t*>(std::malloc(total)));
    KeptBlock& kept = tKept;
    if (uint8_t* block = kept.block) {
        kept.block = nullptr;
        return Message(block);
    }
    return Message(static_cast<uint8_t*>(std::malloc(kKeptBlockSize)));
}

void Message::freeBlock(uint8_t* block)
{
    KeptBlock& kept = tKept;
    // Blocks come from elsewhere too (adopted, grown): only one large enough is kept.
    if (block && !kept.block && !kept.ended && malloc_usable_size(block) >= kKeptBlockSize)
        kept.block = block;
    else
        std::free(block);
}

Message Message::copyOf(const uint8_t* bytes, uint32_t size)
{
    Message msg = createUninitialized(size);
    if (msg)
        std::memcpy(msg.data(), bytes, size);
    return msg;
}
