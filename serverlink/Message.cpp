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
// Blocks of small messages are kept per thread for its next ones: a request is made,
// framed, sent and freed on one thread (the reply path's copies likewise), and the
// allocator's round trip cost more than the rest of its way from the kernel to the socket.
// As many as one batch of requests (or gathered replies) holds at once; every small block
// is allocated this large, so any kept one fits.
constexpr size_t kKeptBlockSize = 256;
constexpr size_t kKeptBlocks = 32;
struct KeptBlocks {
    uint8_t* blocks[kKeptBlocks];
    size_t count = 0;
    bool ended = false;  // the thread is ending: blocks freed later are not kept
    ~KeptBlocks()
    {
        while (count)
            std::free(blocks[--count]);
        ended = true;
    }
};
thread_local KeptBlocks tKept;
}  // namespace

Message Message::createUninitialized(uint32_t total)
{
    if (total < kHeaderSize || total > kMaxMessageSize)
        return Message();
    if (total > kKeptBlockSize)
        return Message(static_cast<uint8_t*>(std::malloc(total)));
    KeptBlocks& kept = tKept;
    if (kept.count)
        return Message(kept.blocks[--kept.count]);
    return Message(static_cast<uint8_t*>(std::malloc(kKeptBlockSize)));
}

void Message::freeBlock(uint8_t* block)
{
    KeptBlocks& kept = tKept;
    // Blocks come from elsewhere too (adopted, grown): only one large enough is kept.
    if (block && kept.count < kKeptBlocks && !kept.ended && malloc_usable_size(block) >= kKeptBlockSize)
        kept.blocks[kept.count++] = block;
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
