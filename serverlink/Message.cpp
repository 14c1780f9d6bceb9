#include "serverlink/Message.h"

#include <malloc.h>

#include <new>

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
// More blocks, kept by a thread that asked for it (keepBlocks).
struct KeptMore {
    static constexpr size_t kMax = 8;
    uint8_t* blocks[kMax] = {};
    size_t sizes[kMax] = {};  // usable bytes of each
    size_t count = 0;
    size_t bytes = 0;
    size_t budget = 0;  // 0: nothing is kept
    void freeAll()
    {
        for (size_t i = 0; i < count; ++i)
            std::free(blocks[i]);
        count = 0;
        bytes = 0;
    }
    uint8_t* take(size_t total)
    {
        for (size_t i = count; i-- > 0;) {
            if (sizes[i] >= total) {
                uint8_t* block = blocks[i];
                bytes -= sizes[i];
                --count;
                blocks[i] = blocks[count];
                sizes[i] = sizes[count];
                return block;
            }
        }
        return nullptr;
    }
    bool keep(uint8_t* block, size_t usable)
    {
        if (count == kMax || bytes + usable > budget)
            return false;
        blocks[count] = block;
        sizes[count++] = usable;
        bytes += usable;
        return true;
    }
};
// One thread-local for both: each access of a thread-local with a destructor goes through
// its initialisation check.
struct KeptBlock {
    uint8_t* block = nullptr;
    bool ended = false;  // the thread is ending: blocks freed later are not kept
    KeptMore* more = nullptr;  // made when the thread asks for it
    ~KeptBlock()
    {
        std::free(block);
        block = nullptr;
        ended = true;
        if (more)
            more->freeAll();
        delete more;
        more = nullptr;
    }
};
thread_local KeptBlock tKept;
}  // namespace

size_t Message::keepBlocks(size_t budget)
{
    KeptBlock& owner = tKept;
    if (!owner.more) {
        if (budget == 0 || owner.ended)
            return 0;
        owner.more = new (std::nothrow) KeptMore;
        if (!owner.more)
            return 0;
    }
    KeptMore& kept = *owner.more;
    kept.budget = budget;
    // What no longer fits the budget goes back now.
    while (kept.count && kept.bytes > budget) {
        --kept.count;
        kept.bytes -= kept.sizes[kept.count];
        std::free(kept.blocks[kept.count]);
    }
    return kept.count;
}

namespace {
// Kept apart from the small blocks' path, which stays as short as it was.
// total: what the block must hold; size: what to allocate when none is kept.
__attribute__((noinline)) uint8_t* keptOrNew(uint32_t total, size_t size)
{
    KeptMore* more = tKept.more;
    if (more && more->count) {
        if (uint8_t* block = more->take(total))
            return block;
    }
    return static_cast<uint8_t*>(std::malloc(size));
}

__attribute__((noinline)) bool keepMore(KeptMore& more, uint8_t* block)
{
    if (!more.budget)
        return false;
    const size_t usable = malloc_usable_size(block);
    return usable >= kKeptBlockSize && more.keep(block, usable);
}
}  // namespace

Message Message::createUninitialized(uint32_t total)
{
    if (total < kHeaderSize || total > kMaxMessageSize)
        return Message();
    if (total > kKeptBlockSize)
        return Message(keptOrNew(total, total));
    KeptBlock& kept = tKept;
    if (uint8_t* block = kept.block) {
        kept.block = nullptr;
        return Message(block);
    }
    return Message(keptOrNew(kKeptBlockSize, kKeptBlockSize));
}

void Message::freeBlock(uint8_t* block)
{
    KeptBlock& kept = tKept;
    // Blocks come from elsewhere too (adopted, grown): only one large enough is kept.
    if (block && !kept.block && !kept.ended && malloc_usable_size(block) >= kKeptBlockSize)
        kept.block = block;
    else if (!block || !kept.more || !keepMore(*kept.more, block))
        std::free(block);
}

Message Message::copyOf(const uint8_t* bytes, uint32_t size)
{
    Message msg = createUninitialized(size);
    if (msg)
        std::memcpy(msg.data(), bytes, size);
    return msg;
}
