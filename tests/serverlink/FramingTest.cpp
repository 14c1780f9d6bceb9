/*
 * Checks how messages become frames on a byte stream and come back out of it, with a transport in
 * memory instead of a socket. A frame is an 8-byte prefix, compressed size then full size,
 * followed by the body; a compressed size of 0 marks a body sent as it is. Sending tests inspect
 * what lands in written and feed it to a second transport, while refusal tests build frames by
 * hand so that the sizes can lie. Reads come in chunks of a chosen size, which moves the points
 * where they end inside a prefix or body.
 */
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "serverlink/MessageCatalogue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
struct Prefix {
    uint32_t compressedSize, uncompressedSize;
};

Prefix prefixOf(const std::string& frame)
{
    Prefix p {};
    std::memcpy(&p, frame.data(), 8);
    return p;
}

// The sizes are written as given and not compared with body, so a test can build a prefix that
// contradicts what follows it.
std::string frame(uint32_t compressed, uint32_t uncompressed, const std::string& body)
{
    std::string out(8, '\0');
    std::memcpy(&out[0], &compressed, 4);
    std::memcpy(&out[4], &uncompressed, 4);
    return out + body;
}

std::string bytesOf(const Message& m)
{
    return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

// A message of total bytes (header included): compressible text or random bytes.
Message sample(uint32_t total, bool compressible, uint8_t type = MSG_BULK_TRANSFER)
{
    Message m = Message::create(type, total - kHeaderSize);
    // Seeding with the size makes the bytes repeatable: a second call with the same arguments
    // gives the same payload, which later tests compare against instead of keeping a copy.
    std::mt19937 rng(total);
    for (uint32_t i = kHeaderSize; i < total; ++i)
        m.data()[i] = compressible ? "usb data "[i % 9] : static_cast<uint8_t>(rng());
    return m;
}

std::string rawFrameOf(const Message& m)
{
    return frame(0, m.size(), bytesOf(m));
}
}

using FramingTest = WxLoopTest;

TEST_F(FramingTest, MessagesRoundTripAtBelowAndAboveTheCompressionLimit)
{
    struct Case {
        uint32_t total;
        bool compressible;
        int32_t limit;
        bool expectCompressed;
    };
    // The limit is exclusive: at 384 a 384-byte message goes plain and one of 385 bytes is
    // compressed. Random bytes stay plain however large, because compressing them saves nothing.
    // Limit 0 compresses even the 34-byte message, and -1 turns compression off, so 100000
    // compressible bytes go plain.
    const Case cases[] = {
        {33, true, 384, false},      {200, true, 384, false},    {384, true, 384, false},
        {385, true, 384, true},      {8192, false, 384, false},   {4096, true, 384, true},
        {65536, false, 384, false},  {65591 + 40, true, 384, true}, {200, true, 0, true},
        {34, true, 0, true},        {100000, true, -1, false},  {1 << 20, true, 384, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "total " << c.total << " compressible " << c.compressible << " limit " << c.limit);
        Message m = sample(c.total, c.compressible);
        const std::string original = bytesOf(m);
        MemoryTransport tx;
        tx.setCompressionLimit(c.limit);
        ASSERT_TRUE(tx.sendMsg(m, false));
        EXPECT_FALSE(m);  // released once sent
        const Prefix p = prefixOf(tx.written);
        EXPECT_EQ(p.uncompressedSize, c.total);
        EXPECT_EQ(p.compressedSize != 0, c.expectCompressed);
        EXPECT_EQ(tx.written.size(), 8 + (p.compressedSize ? p.compressedSize : c.total));
        if (p.compressedSize) {
            // The body is a plain LZ4 block: no frame header, no size field.
            std::string decoded(c.total, '\0');
            EXPECT_EQ(LZ4_decompress_safe(tx.written.data() + 8, decoded.data(), p.compressedSize, c.total), int(c.total));
            EXPECT_EQ(decoded, original);
        } else {
            EXPECT_EQ(tx.written.substr(8), original);
        }
        for (size_t chunk : {size_t(1) << 20, size_t(1)}) {
            MemoryTransport rx(tx.written, chunk);
            Message back = rx.readMsg();
            ASSERT_TRUE(back);
            EXPECT_EQ(bytesOf(back), original);
        }
    }
}

TEST_F(FramingTest, ManyFramesInOneStreamAndSplitFramesDecode)
{
    std::string stream;
    for (uint32_t i = 0; i < 200; ++i) {
        Message m = sample(33 + i * 7, i % 2);
        m.header().sequenceNumber = i;
        MemoryTransport tx;
        tx.sendMsg(m, true);
        stream += tx.written;
    }
    // 3 is smaller than the 8-byte prefix, so even the prefix has to be put together from several
    // reads; 4099 makes reads end at varying points inside the frames.
    for (size_t chunk : {size_t(1) << 20, size_t(3), size_t(4099)}) {
        MemoryTransport rx(stream, chunk);
        for (uint32_t i = 0; i < 200; ++i) {
            Message m = rx.readMsg();
            ASSERT_TRUE(m) << "frame " << i << " chunk " << chunk;
            EXPECT_EQ(m.header().sequenceNumber, i);
            EXPECT_EQ(m.size(), 33 + i * 7);
        }
        EXPECT_FALSE(rx.readMsg());
    }
}

TEST_F(FramingTest, LargeBodiesBringTheFramesBehindThemAlongAndAllDecodeInOrder)
{
    // Bodies larger than the read-ahead, straddling reads, with small frames between.
    std::string stream;
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 24; ++i) {
        // Every third frame is small: i = 2 gives 35 bytes, while i = 0 and 1 give 70000 and
        // 71000. Of the small ones, i = 5, 11, 17 and 23 are compressed.
        const uint32_t total = i % 3 == 2 ? 33 + i : 70000 + i * 1000;
        Message m = sample(total, i % 6 == 5);  // a few small ones compressed
        m.header().sequenceNumber = i;
        MemoryTransport tx;
        tx.setCompressionLimit(i % 6 == 5 ? 0 : -1);
        ASSERT_TRUE(tx.sendMsg(m, false));
        stream += tx.written;
        sizes.push_back(total);
    }
    for (size_t chunk : {size_t(1) << 24, size_t(3), size_t(4099), size_t(65536 + 13), size_t(300000)}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk);
        MemoryTransport rx(stream, chunk);
        size_t buffered = 0;
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            Message m = rx.readMsg();
            ASSERT_TRUE(m) << "frame " << i;
            EXPECT_EQ(m.header().sequenceNumber, i);
            ASSERT_EQ(m.size(), sizes[i]);
            // Only the payload is compared, since the rebuilt message lacks the sequence number
            // set before sending.
            Message expected = sample(sizes[i], i % 6 == 5);
            EXPECT_EQ(std::memcmp(m.payload(), expected.payload(), sizes[i] - kHeaderSize), 0) << "frame " << i;
            buffered += rx.hasBufferedFrame();
        }
        EXPECT_FALSE(rx.readMsg());
        if (chunk == size_t(1) << 24) {
            // Everything at hand: one read per read-ahead's worth, not one or two per frame,
            // and most frames find the next one waiting whole.
            EXPECT_LE(rx.reads, 8u);
            // The last of the 24 frames has none behind it, so 23 is the most that could count;
            // the margin of five allows for frames cut off at the end of a read.
            EXPECT_GE(buffered, 18u);
        }
    }
}

TEST_F(FramingTest, TheLargestMessageIsFramedAndOneByteMoreIsRefused)
{
    LineLogCapture log;
    Message big = Message::create(MSG_BULK_TRANSFER, kMaxMessageSize - kHeaderSize);
    ASSERT_TRUE(big);
    MemoryTransport tx;
    ASSERT_TRUE(tx.sendMsg(big, false));
    EXPECT_EQ(prefixOf(tx.written).uncompressedSize, kMaxMessageSize);
    MemoryTransport rx(tx.written);
    Message back = rx.readMsg();
    ASSERT_TRUE(back);
    EXPECT_EQ(back.size(), kMaxMessageSize);

    EXPECT_FALSE(Message::create(MSG_BULK_TRANSFER, kMaxMessageSize - kHeaderSize + 1));
    Message tooBig = Message::create(MSG_BULK_TRANSFER, 16);
    // Only 16 payload bytes were asked for, yet size() follows the header and now gives 52428801.
    // The send must refuse on that number before it touches the payload, or it would read far
    // beyond the block.
    tooBig.header().payloadLength = kMaxMessageSize - kHeaderSize + 1;  // claims one byte more
    MemoryTransport refuse;
    EXPECT_FALSE(refuse.sendMsg(tooBig, false));
    EXPECT_TRUE(tooBig);  // still the caller's
    EXPECT_TRUE(refuse.getLink().error);
    EXPECT_TRUE(refuse.written.empty());
    EXPECT_TRUE(log.contains("Msg too big (52428801 bytes) to send!"));
}

TEST_F(FramingTest, AnOversizePrefixIsRefusedWithoutReadingTheBody)
{
    // Either size alone is enough for a refusal, even when the other one is an ordinary 1000.
    for (auto sizes : {std::pair<uint32_t, uint32_t>{0, 52428801}, {52428801, 1000}, {1000, 52428801}}) {
        LineLogCapture log;
        // The transport hands out 8 bytes per read: any attempt to read the body shows.
        MemoryTransport rx(frame(sizes.first, sizes.second, std::string(4096, 'x')), 8);
        EXPECT_FALSE(rx.readMsg());
        EXPECT_EQ(rx.reads, 1u);
        EXPECT_EQ(rx.pos, 8u);
        EXPECT_TRUE(log.contains(wxString::Format("Data stream corruption, compressedSize=%u, uncompressedSize=%u",
                                                  sizes.first, sizes.second).utf8_string()));
    }
}

TEST_F(FramingTest, CorruptInputsAreRefusedWithALogLine)
{
    const Message device = sample(33 + 571, true, MSG_DEVICE_INFO);
    const std::string deviceBytes = bytesOf(device);
    std::string block(LZ4_compressBound(deviceBytes.size()), '\0');
    block.resize(LZ4_compress_default(deviceBytes.data(), block.data(), deviceBytes.size(), block.size()));

    std::string shortHeader = deviceBytes;
    const uint32_t lie = 9999;
    // The payload length sits in the last four of the header's 33 bytes. With 9999 there, the
    // header claims 10032 bytes inside a frame of 604.
    std::memcpy(&shortHeader[29], &lie, 4);
    // Every third byte is overwritten, from the first on, while the length stays the same, so the
    // prefix remains right and only decoding can find the damage.
    std::string corrupt = block;
    for (size_t i = 0; i < corrupt.size(); i += 3)
        corrupt[i] = char(0xF7);

    struct Case {
        const char* name;
        std::string stream;
        const char* logText;
    };
    // In the second case the block itself is intact but yields 604 bytes where the prefix promised
    // 704, so the decoded size has to be compared as well. Two zero sizes are taken as a graceful
    // disconnect, and a stream that ends inside a body is logged the same way.
    const Case cases[] = {
        {"corrupt lz4", frame(corrupt.size(), deviceBytes.size(), corrupt), "Message decompression error ("},
        {"short decompression", frame(block.size(), deviceBytes.size() + 100, block), "Message decompression error (704:"},
        {"header disagrees with frame", frame(0, shortHeader.size(), shortHeader), "Data stream corruption"},
        {"below the header size", frame(0, 20, std::string(20, '\0')), "Data stream corruption, compressedSize=0, uncompressedSize=20"},
        {"both sizes zero", frame(0, 0, ""), "Connection 0 remotely disconnected gracefully (rx)"},
        {"truncated body", frame(0, deviceBytes.size(), deviceBytes.substr(0, 100)), "Connection 0 remotely disconnected gracefully (rx)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineLogCapture log;
        // A good frame follows each bad one and must not be delivered: the reader gives up rather
        // than searching for the next prefix. After the truncated body its 48 bytes count as more
        // of that body, and 148 of 604 bytes still leave it incomplete.
        MemoryTransport rx(c.stream + rawFrameOf(sample(40, true)));
        EXPECT_FALSE(rx.readMsg());
        EXPECT_TRUE(log.contains(c.logText)) << (log.lines().empty() ? "" : log.lines().back());
    }
}

TEST_F(FramingTest, AMessageShorterThanItsFixedPartIsDroppedAndTheNextOneDelivered)
{
    LineLogCapture log;
    // Each of the three payloads is one byte short of the least its type needs, so a check that is
    // off by one would let it through.
    Message shortAck = Message::create(MSG_LOGIN_ACK, 186);
    Message shortDevice = Message::create(MSG_DEVICE_INFO, 225);
    Message shortResult = Message::create(MSG_UNBIND_ACK, 3);
    Message ping = Message::create(MSG_PING_ACK, 0);
    // One readMsg call has to get past all three short messages. Their prefixes are right, so the
    // reader knows where the next frame starts and can go on.
    MemoryTransport rx(rawFrameOf(shortAck) + rawFrameOf(shortDevice) + rawFrameOf(shortResult) + rawFrameOf(ping));
    Message m = rx.readMsg();
    ASSERT_TRUE(m);
    EXPECT_EQ(m.type(), MSG_PING_ACK);
    EXPECT_TRUE(log.contains("dropped message type 1: 186 payload bytes, at least 187 expected"));
    EXPECT_TRUE(log.contains("dropped message type 16: 225 payload bytes, at least 226 expected"));
    EXPECT_TRUE(log.contains("dropped message type 7: 3 payload bytes, at least 4 expected"));
}

TEST_F(FramingTest, StopRequestMidFrameDeliversNothing)
{
    Message m = sample(1000, false);
    std::string stream = rawFrameOf(m).substr(0, 500);
    MemoryTransport rx(stream, 100);
    // The stop is requested before reading starts, and the stream holds 500 of the frame's 1008
    // bytes; what has arrived must not come back as a message.
    rx.getLink().rxStop = true;
    EXPECT_FALSE(rx.readMsg());
}

TEST_F(FramingTest, AFailedSendKeepsTheMessageAndLogsOnlyWhileReceiving)
{
    LineLogCapture log;
    MemoryTransport tx;
    tx.failSends = true;
    Message m = sample(100, true);
    errno = EPIPE;
    EXPECT_FALSE(tx.sendMsg(m, false));
    EXPECT_TRUE(m);
    EXPECT_EQ(log.count("Connection 0 "), 1u);
    tx.getLink().rxEnded = true;
    EXPECT_FALSE(tx.sendMsg(m, false));
    EXPECT_EQ(log.count("Connection 0 "), 1u);  // the receive side already ended: silent
}

TEST_F(FramingTest, CompressionSkippedAfterMissesResumesAndEveryGatheredFrameDecodes)
{
    // Incompressible frames make the sender stop trying for a while (more frames after each
    // further miss); compressible frames after that go raw at first, then compressed again
    // once an attempt succeeds. Gathered into few writes, every frame still decodes whole.
    constexpr int kMisses = 6, kAfter = 100;
    std::vector<Message> msgs;
    std::vector<std::string> originals;
    for (int i = 0; i < kMisses + kAfter; ++i) {
        Message m = sample(4096 + uint32_t(i), i >= kMisses);
        m.header().sequenceNumber = uint32_t(i);
        originals.push_back(bytesOf(m));
        msgs.push_back(std::move(m));
    }
    MemoryTransport tx;
    ASSERT_EQ(tx.sendMsgs(msgs.data(), msgs.size(), false), msgs.size());
    for (const Message& m : msgs)
        EXPECT_FALSE(m);  // every one released
    std::vector<bool> compressed;
    // Walks the gathered output frame by frame: a plain 4096-byte message moves at on by 4104, a
    // compressed one by 8 plus its compressed size. A wrong step would read body bytes as the next
    // prefix.
    for (size_t at = 0; at + 8 <= tx.written.size();) {
        const Prefix p = prefixOf(tx.written.substr(at, 8));
        compressed.push_back(p.compressedSize != 0);
        at += 8 + (p.compressedSize ? p.compressedSize : p.uncompressedSize);
    }
    ASSERT_EQ(compressed.size(), msgs.size());
    for (int i = 0; i < kMisses; ++i)
        EXPECT_FALSE(compressed[size_t(i)]) << i;
    EXPECT_FALSE(compressed[kMisses]);  // still skipping
    EXPECT_TRUE(compressed.back());     // trying again, and it pays
    // At least 50 of the 100 compressible frames must be compressed, which bounds how long the
    // sender may go on skipping after six misses.
    EXPECT_GE(std::count(compressed.begin(), compressed.end(), true), kAfter / 2);
    MemoryTransport rx(tx.written, 5000);
    for (size_t i = 0; i < originals.size(); ++i) {
        Message back = rx.readMsg();
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(bytesOf(back), originals[i]) << i;
    }
    EXPECT_FALSE(rx.readMsg());
}

TEST_F(FramingTest, PlainFramesAreLentInPlaceAndStayIntactUntilTheHolderLetsGo)
{
    // Frames of every kind in one stream: small and large plain ones (lent where they lie),
    // one just fitting the read-ahead and one above it, compressed ones (in blocks of their
    // own), and a frame too short for its type between them (dropped, with a read behind
    // it). Whatever the reads' sizes, every lent view must still hold its frame when the
    // transport says it is about to read or move its buffer, and at the end.
    constexpr uint32_t kBufferFit = 256 * 1024 - 8;  // the read-ahead less one prefix
    // lent is the expected outcome: true when readFrame leaves owned empty and the view points
    // into the transport's buffer, false when the frame comes in a message of its own.
    struct Frame {
        uint32_t total;
        bool compressed;
        bool lent;
    };
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t sizes[] = {37, 101, 16384 + 37, 65536 + 37, 5000};
        frames.push_back({sizes[i % 5], i % 9 == 4, i % 9 != 4});
    }
    // The first of these fills the buffer exactly, 262136 bytes and the prefix making 262144; one
    // byte more no longer fits and has to be owned. Each position counts in the list as already
    // grown by the insertions before it.
    frames.insert(frames.begin() + 7, Frame {kBufferFit, false, true});
    frames.insert(frames.begin() + 20, Frame {kBufferFit + 1, false, false});
    frames.insert(frames.begin() + 30, Frame {300000, true, false});
    std::string stream;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        Message m = sample(frames[i].total, frames[i].compressed, MSG_BULK_TRANSFER_ACK);
        m.header().sequenceNumber = i;
        MemoryTransport tx;
        tx.setCompressionLimit(frames[i].compressed ? 0 : -1);
        ASSERT_TRUE(tx.sendMsg(m, false));
        stream += tx.written;
        // The short frame goes behind frame 12 but has no entry in frames, so the numbering
        // checked below stays in step only if the reader skips it.
        if (i == 12)
            stream += rawFrameOf(Message::create(MSG_BULK_TRANSFER_ACK, 3));  // dropped
    }
    // Plays a caller that keeps borrowed frames. Each view is stored with a copy of its bytes
    // taken on arrival; a later difference means the buffer was changed while the view was still
    // out.
    struct Holder {
        std::vector<std::pair<MessageView, std::string>> lent;
        size_t letGo = 0;
        size_t damaged = 0;
        void check()
        {
            for (const auto& [view, bytes] : lent)
                damaged += std::memcmp(view.data(), bytes.data(), bytes.size()) != 0;
        }
        // The transport takes a plain function pointer and a void pointer, so this is static and
        // casts self back to the Holder. It checks before clearing, because this is the last
        // moment at which the views may be read.
        static void end(void* self)
        {
            auto* h = static_cast<Holder*>(self);
            h->check();
            h->lent.clear();
            ++h->letGo;
        }
    };
    for (size_t chunk : {size_t(1) << 24, size_t(3), size_t(4099), size_t(65536 + 13), size_t(300000)}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk);
        LineLogCapture log;
        MemoryTransport rx(stream, chunk);
        Holder holder;
        for (uint32_t i = 0; i < frames.size(); ++i) {
            // Made anew for each frame and destroyed at the end of the round, which is why only
            // lent views go into holder: one into owned would dangle.
            Message owned;
            const MessageView v = rx.readFrame(owned, &Holder::end, &holder);
            ASSERT_TRUE(v) << "frame " << i;
            ASSERT_EQ(v.header().sequenceNumber, i);
            ASSERT_EQ(v.size(), frames[i].total);
            EXPECT_EQ(!owned, frames[i].lent) << "frame " << i;
            if (owned) {
                EXPECT_EQ(v.data(), owned.data());
            }
            Message expected = sample(frames[i].total, frames[i].compressed, MSG_BULK_TRANSFER_ACK);
            ASSERT_EQ(std::memcmp(v.payload(), expected.payload(), frames[i].total - kHeaderSize), 0) << "frame " << i;
            if (!owned)
                holder.lent.emplace_back(v, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
        }
        // Covers the views lent since the last call of end. It must come before the readFrame
        // below, which may end them.
        holder.check();
        EXPECT_EQ(holder.damaged, 0u);
        // The stream is larger than the buffer, so the space has to be reused; zero would mean the
        // holder was never told.
        EXPECT_GE(holder.letGo, 1u);
        EXPECT_TRUE(log.contains("dropped message type 19: 3 payload bytes, at least 4 expected"));
        Message none;
        EXPECT_FALSE(rx.readFrame(none, &Holder::end, &holder));
        if (chunk == size_t(1) << 24) {
            // Everything at hand: the buffer is refilled only when a frame is not whole in it.
            EXPECT_LE(rx.reads, 16u);
        }
    }
}
