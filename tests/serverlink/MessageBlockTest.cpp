// A thread keeps the block of its last small message for the next: what it hands out must
// always be large enough, and blocks from elsewhere are only kept when they are.

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serverlink/Message.h"

namespace {

TEST(MessageBlock, SmallBlocksComeBackOnTheSameThreadAndAlwaysFit)
{
    Message first = Message::createUninitialized(kHeaderSize + 4);
    ASSERT_TRUE(first);
    const uint8_t* kept = first.data();
    first.reset();
    // A larger small message gets the same block, and all of it is writable (ASan checks).
    Message second = Message::createUninitialized(256);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.data(), kept);
    EXPECT_GE(malloc_usable_size(second.data()), 256u);
    std::memset(second.data(), 0xa5, 256);

    // A large message never takes it.
    second.reset();
    Message large = Message::createUninitialized(4096);
    ASSERT_TRUE(large);
    EXPECT_NE(large.data(), kept);
    std::memset(large.data(), 0x5a, 4096);
}

TEST(MessageBlock, ForeignBlocksTooSmallAreFreedNotKept)
{
    // Empty the thread's slot first, so the next free decides what is kept.
    Message holder = Message::createUninitialized(kHeaderSize);
    ASSERT_TRUE(holder);
    auto* foreign = static_cast<uint8_t*>(std::malloc(kHeaderSize + 4));
    ASSERT_NE(foreign, nullptr);
    std::memset(foreign, 0, kHeaderSize + 4);
    Message adopted = Message::adopt(foreign);
    adopted.reset();
    Message next = Message::createUninitialized(200);
    ASSERT_TRUE(next);
    EXPECT_NE(next.data(), foreign);
    std::memset(next.data(), 0x11, 200);  // out of bounds in a 40-byte block: ASan says so
}

TEST(MessageBlock, MoreBlocksAreKeptOnlyWhereAskedAndWithinTheBudget)
{
    std::thread([] {
        // Not asked for: nothing large is kept.
        Message plain = Message::createUninitialized(16384);
        ASSERT_TRUE(plain);
        plain.reset();
        EXPECT_EQ(Message::keepBlocks(0), 0u);

        // Asked for 60000 bytes: of six freed 16 KiB blocks three fit.
        EXPECT_EQ(Message::keepBlocks(60000), 0u);
        std::vector<Message> six;
        for (int i = 0; i < 6; ++i)
            six.push_back(Message::createUninitialized(16384));
        six.clear();
        EXPECT_EQ(Message::keepBlocks(60000), 3u);

        // A larger message than any kept block gets a fresh one; one that fits takes a
        // kept block, all of it writable (AddressSanitizer checks).
        Message larger = Message::createUninitialized(32768);
        ASSERT_TRUE(larger);
        std::memset(larger.data(), 0x3c, 32768);
        EXPECT_EQ(Message::keepBlocks(60000), 3u);
        Message fits = Message::createUninitialized(16000);
        ASSERT_TRUE(fits);
        std::memset(fits.data(), 0x4d, 16000);
        EXPECT_EQ(Message::keepBlocks(60000), 2u);
        // Small messages beyond the one small block take and give back kept ones too: a
        // batch of them needs no allocation.
        std::vector<Message> batch;
        for (int i = 0; i < 3; ++i) {
            batch.push_back(Message::createUninitialized(200));
            ASSERT_TRUE(batch.back());
            std::memset(batch.back().data(), 0x5e, 200);
        }
        EXPECT_EQ(Message::keepBlocks(60000), 0u);
        batch.clear();
        EXPECT_EQ(Message::keepBlocks(60000), 2u);

        // A smaller budget gives back what no longer fits; 0 gives back everything and
        // keeps nothing more.
        EXPECT_EQ(Message::keepBlocks(20000), 1u);
        EXPECT_EQ(Message::keepBlocks(0), 0u);
        fits.reset();
        EXPECT_EQ(Message::keepBlocks(0), 0u);
        // What is still kept when the thread ends is freed then (LeakSanitizer).
        Message::keepBlocks(60000);
        larger.reset();
    }).join();
}

TEST(MessageBlock, EndingThreadsFreeWhatTheyKept)
{
    // Run under LeakSanitizer: a kept block that outlived its thread would be reported.
    for (int i = 0; i < 4; ++i) {
        std::thread([] {
            Message m = Message::createUninitialized(64);
            ASSERT_TRUE(m);
            m.reset();
            Message kept = Message::createUninitialized(64);
            ASSERT_TRUE(kept);
        }).join();
    }
}

}  // namespace
