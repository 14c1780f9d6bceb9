// The fake kernel end's own USB/IP codec against byte tables taken from the kernel's
// protocol description: it must not share a mistake with the client's codec, nor have
// one of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/usb/KernelWire.h"

namespace {

// Turns groups of hex digits into bytes, two digits at a time, skipping spaces between groups:
// "00000001 00000011" gives eight bytes. A space must not split a pair, and a single digit left at
// the end is dropped without an error.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace

TEST(KernelWire, RecordsMatchTheKernelsByteLayout)
{
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::vector<uint8_t> submit;
    kwire::writeCmdSubmit(submit, {kwire::kCmdSubmit, 0x11, 0x00020003, kwire::kDirIn, 2}, 0x0200, 0x1000, 5, 3, 8,
                          setup);
    // Ten big-endian 32-bit words, the five header fields and then the five numbers in argument
    // order, are followed by the setup bytes unswapped: 10 * 4 + 8 = 48 bytes.
    EXPECT_EQ(submit, hex("00000001 00000011 00020003 00000001 00000002"
                          " 00000200 00001000 00000005 00000003 00000008 8006000100001200"));

    std::vector<uint8_t> unlink;
    kwire::writeCmdUnlink(unlink, {kwire::kCmdUnlink, 0x12, 0x00020003, kwire::kDirOut, 1}, 0x11);
    // The request to cancel, 0x11, follows the header that carries the unlink's own number, 0x12.
    // Zeros fill the last 24 bytes, so the record is as long as a submit.
    EXPECT_EQ(unlink, hex("00000002 00000012 00020003 00000000 00000001 00000011"
                          " 000000000000000000000000000000000000000000000000"));

    std::vector<uint8_t> iso;
    kwire::writeIsoPacket(iso, 0x40, 0x20, 0x10, -18);
    // The negative status goes out in two's complement, 0x100000000 - 18 = 0xffffffee, and reading
    // it back must restore the sign.
    EXPECT_EQ(iso, hex("00000040 00000020 00000010 ffffffee"));
    kwire::IsoPacket packet = kwire::readIsoPacket(iso.data());
    EXPECT_EQ(packet.offset, 0x40u);
    EXPECT_EQ(packet.length, 0x20u);
    EXPECT_EQ(packet.actualLength, 0x10u);
    EXPECT_EQ(packet.status, -18);

    std::vector<uint8_t> ret = hex("00000003 00000011 00020003 00000001 00000002"
                                   " ffffffe0 00000040 00000007 00000003 00000001 0000000000000000");
    // readRet gets a bare pointer and no length, so a table of the wrong size has to stop the test
    // here.
    ASSERT_EQ(ret.size(), kwire::kHeaderBytes);
    kwire::Ret r = kwire::readRet(ret.data());
    EXPECT_EQ(r.basic.command, kwire::kRetSubmit);
    EXPECT_EQ(r.basic.seqnum, 0x11u);
    EXPECT_EQ(r.basic.devid, 0x00020003u);
    EXPECT_EQ(r.basic.direction, kwire::kDirIn);
    EXPECT_EQ(r.basic.ep, 2u);
    EXPECT_EQ(r.status, -32);
    EXPECT_EQ(r.actualLength, 0x40);
    EXPECT_EQ(r.startFrame, 7);
    EXPECT_EQ(r.numberOfPackets, 3);
    EXPECT_EQ(r.errorCount, 1);

    std::vector<uint8_t> retUnlink = hex("00000004 00000012 00020003 00000000 00000001 ffffff98"
                                         " 000000000000000000000000000000000000000000000000");
    kwire::Ret u = kwire::readRet(retUnlink.data());
    EXPECT_EQ(u.basic.command, kwire::kRetUnlink);
    EXPECT_EQ(u.basic.seqnum, 0x12u);
    // 0xffffff98 read as a signed word is -104; an unlink reply has its status in the same place
    // as a submit reply.
    EXPECT_EQ(u.status, -104);
}
