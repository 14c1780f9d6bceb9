/*
 * Checks message builders and readers against fixed byte offsets, so a layout change on either
 * side shows up as a failed comparison. Builder tests look at the raw bytes. Reader tests make a
 * message of a chosen length, set a few bytes and compare the record that comes back. Offsets
 * passed to `data()`, `hex` and `readText` count from the start of the message, so payload byte n
 * sits at 33 + n, while lengths given to `Message::create` exclude the 33 header bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "serverlink/MessageCatalogue.h"

namespace {
// The loop also stops at the end of the message, so a message that is too short gives a shorter
// string and a failed comparison instead of a read past its end.
std::string hex(const Message& m, uint32_t from, uint32_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = from; i < from + count && i < m.size(); ++i) {
        out += digits[m.data()[i] >> 4];
        out += digits[m.data()[i] & 15];
    }
    return out;
}

// A zero fill leaves every text field empty. A nonzero fill leaves no NUL anywhere, so a reader
// has to stop at the width of the field or at the end of the message.
Message withPayload(uint8_t type, uint32_t length, uint8_t fill = 0)
{
    Message m = Message::create(type, length);
    std::memset(m.payload(), fill, length);
    return m;
}
}

TEST(CatalogueTest, LoginMessageBytes)
{
    Message m = buildLogin("tester", "buildhost.example.org");
    ASSERT_TRUE(m);
    // The 33 header bytes are followed by two 64-byte texts and 4 more bytes: 33 + 64 + 64 + 4 =
    // 165.
    ASSERT_EQ(m.size(), 165u);
    // Header: type 0, all zero but the payload length 132 at 29.
    EXPECT_EQ(hex(m, 0, 33), std::string(58, '0') + "84000000");
    // The explicit length 7 keeps the NUL in the comparison; a plain C string would end before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 33), 7), std::string("tester\0", 7));
    EXPECT_EQ(hex(m, 39, 58), std::string(116, '0'));
    // The host is sent only up to its first dot, and its field starts at 33 + 64 = 97.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 97), 10), std::string("buildhost\0", 10));
    EXPECT_EQ(hex(m, 161, 4), "06000200");

    // Texts are cut to 63 bytes so a NUL always ends them.
    Message longer = buildLogin(wxString('i', 80), wxString('h', 70) + ".x");
    EXPECT_EQ(readText(longer, 33, 64), wxString('i', 63));
    EXPECT_EQ(longer.data()[96], 0);
    EXPECT_EQ(readText(longer, 97, 64), wxString('h', 63));
    EXPECT_EQ(longer.data()[160], 0);
}

TEST(CatalogueTest, HeaderOnlyAndSmallRequestsCarryTheirFields)
{
    Message time = buildTimeReply(0x01020304);
    EXPECT_EQ(time.type(), MSG_TIME_REPLY);
    EXPECT_EQ(time.payloadLength(), 4u);
    // Numbers go out with the lowest byte first, whatever order the literal suggests.
    EXPECT_EQ(hex(time, 33, 4), "04030201");

    Message bind = buildHeaderOnly(MSG_BIND, 0x11223344);
    // The address takes bytes 25 to 28 and the payload length bytes 29 to 32, which stay zero in a
    // message without payload.
    EXPECT_EQ(hex(bind, 25, 8), "4433221100000000");

    EXPECT_EQ(buildRenameServer("").payloadLength(), 0u);
    Message rename = buildRenameServer("Hub");
    // The new name travels without a terminator, 3 bytes for 3 letters, whereas the custom event
    // below adds a NUL to its text.
    EXPECT_EQ(rename.payloadLength(), 3u);

    Message custom = buildCustomEvent("go");
    EXPECT_EQ(custom.payloadLength(), 3u);
    EXPECT_EQ(hex(custom, 33, 3), "676f00");

    Message reverse = buildReverseClient(MSG_ADD_REVERSE_CLIENT, "10.0.0.2", 7573);
    EXPECT_EQ(readTextToEnd(reverse, 33), "10.0.0.2:7573");
    // Host, colon and port make 13 characters, and the closing NUL is the 14th byte.
    EXPECT_EQ(reverse.payloadLength(), 14u);

    Message gadget = buildSendToGadget(5, 0x0005);
    EXPECT_EQ(hex(gadget, 33, 2), "0500");
    EXPECT_EQ(gadget.header().address, 5u);

    Message debug = buildSetDebugLevel(true, wxString('m', 40));
    // One flag byte plus a marker cut to 32 bytes, so the last marker byte is at 34 + 31 = 65.
    EXPECT_EQ(debug.payloadLength(), 33u);
    EXPECT_EQ(debug.data()[33], 1);
    EXPECT_EQ(debug.data()[65], 'm');  // all 32 marker bytes, no terminator needed

    Message power = buildPortPower(9, true);
    EXPECT_EQ(hex(power, 25, 4), "09000000");
    EXPECT_EQ(hex(power, 33, 4), "01000000");
}

TEST(CatalogueTest, NicknameIgnoreAndPasswordRecords)
{
    Message nick = buildSetDeviceNickname(0x1209, 0x0001, 7, wxString('n', 70), "SN1");
    // The payload is 2 + 2 + 4 + 64 + 128 = 200 bytes: two 16-bit ids, a 32-bit number, the
    // nickname and the serial.
    EXPECT_EQ(nick.size(), 233u);
    EXPECT_EQ(hex(nick, 33, 8), "0912010007000000");
    EXPECT_EQ(readText(nick, 41, 64), wxString('n', 63));
    EXPECT_EQ(nick.data()[104], 0);
    EXPECT_EQ(readText(nick, 105, 128), "SN1");

    Message ignoreAll = buildIgnoreDevice(1, 2, false, "ignored");
    EXPECT_EQ(ignoreAll.size(), 166u);
    EXPECT_EQ(ignoreAll.data()[37], 0);
    // With the flag false the text argument is dropped: its 128 bytes stay zero although "ignored"
    // was passed.
    EXPECT_EQ(hex(ignoreAll, 38, 128), std::string(256, '0'));
    Message ignoreOne = buildIgnoreDevice(1, 2, true, "S9");
    EXPECT_EQ(readText(ignoreOne, 38, 128), "S9");

    struct Case {
        const char* text;
        uint32_t payload;
        const char* digest;
        const char* prefix;
    };
    // The text is split at its first backslash. What follows is hashed into 32 hex digits, and
    // what precedes is appended, cut to 4 bytes at most in these cases: "dom" gives 32 + 3 = 35.
    // Without a backslash the whole text is hashed and nothing is appended.
    const Case cases[] = {
        {"secret", 32, "5eb65d433a752f20d1da4eb86c784c8a", ""},
        {"dom\\secret", 35, "5eb65d433a752f20d1da4eb86c784c8a", "dom"},
        {"abcd\\x\\y", 36, nullptr, "abcd"},
        {"user\\", 36, "d41d8cd98f00b204e9800998ecf8427e", "user"},
    };
    for (const auto& c : cases) {
        Message m = buildDevicePassword(7, c.text);
        EXPECT_EQ(m.payloadLength(), c.payload) << c.text;
        EXPECT_EQ(m.header().address, 7u);
        if (c.digest) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 33), 32), c.digest) << c.text;
        }
        // The prefix has no terminator, so its length comes from the message size: 68 - 65 = 3 for
        // "dom".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 65), m.size() - 65), c.prefix);
    }
    // Only the first backslash splits, so the second one belongs to the hashed text. The temporary
    // message lives until the end of the full expression, which keeps the pointer valid while the
    // string copies from it.
    EXPECT_EQ(md5Hex("x\\y"), std::string(reinterpret_cast<const char*>(buildDevicePassword(0, "abcd\\x\\y").data() + 33), 32));
}

TEST(CatalogueTest, LoginAcknowledgementFieldsFollowThePayloadLength)
{
    struct Case {
        uint32_t length;
        bool admin, host, iface, relay, pin, uasp;
    };
    // Optional fields count as present only when the payload holds them completely. At 443 bytes
    // the host field is one byte short and reported absent; at 444 it is there.
    const Case cases[] = {
        {187, false, false, false, false, false, false}, {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},  {444, true, true, false, false, false, false},
        {700, true, true, true, false, false, false},    {718, true, true, true, true, false, false},
        {723, true, true, true, true, true, false},      {724, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        Message m = withPayload(MSG_LOGIN_ACK, c.length, 1);
        // The version is the first payload byte and would otherwise read as the fill value 1.
        m.data()[33] = 8;
        LoginAckRecord ack;
        ASSERT_TRUE(readLoginAck(m, ack)) << c.length;
        EXPECT_EQ(ack.protocolVersion, 8);
        EXPECT_EQ(ack.hasRemoteAdmin, c.admin) << c.length;
        EXPECT_EQ(ack.remoteAdmin, c.admin);
        EXPECT_EQ(ack.hasHostname, c.host) << c.length;
        EXPECT_EQ(ack.hasInterfaceName, c.iface) << c.length;
        EXPECT_EQ(ack.hasSkyloom, c.relay) << c.length;
        EXPECT_EQ(ack.hasSkyloomPin, c.pin) << c.length;
        EXPECT_EQ(ack.hasUasp, c.uasp) << c.length;
        EXPECT_EQ(ack.uaspSupported, c.uasp);
        // A field filled to its last byte without a NUL is taken whole, never beyond.
        EXPECT_EQ(ack.serverSerial.length(), 37u);
    }
    Message unnamed = withPayload(MSG_LOGIN_ACK, 187);
    // No NUL is copied; the zero fill behind the five letters ends the serial.
    std::memcpy(unnamed.data() + 162, "SER-1", 5);
    unnamed.data()[217] = 4;
    unnamed.data()[218] = 8;
    unnamed.data()[219] = 1;
    unnamed.data()[201] = 0xAB;
    LoginAckRecord ack;
    ASSERT_TRUE(readLoginAck(unnamed, ack));
    EXPECT_FALSE(ack.hasServerName);
    EXPECT_EQ(ack.serverSerial, "SER-1");
    EXPECT_EQ(ack.uuid[0], 0xAB);
    EXPECT_EQ(ack.serverMajor * 100 + ack.serverMinor * 10 + ack.serverRevision, 481);
    // 187 bytes is the smallest payload accepted, so one byte less must fail as a whole.
    EXPECT_FALSE(readLoginAck(withPayload(MSG_LOGIN_ACK, 186), ack));
}

TEST(CatalogueTest, DeviceAndConfigRecords)
{
    Message small = withPayload(MSG_DEVICE_INFO, 226, 0);
    // The bit of value 4 is not part of the state: 6 reads as 2 here, and 4 reads as 0 further
    // down.
    small.data()[169] = 0x06;
    std::memcpy(small.data() + 37, "Maker", 5);
    DeviceInfoRecord dev;
    ASSERT_TRUE(readDeviceInfo(small, dev));
    EXPECT_EQ(dev.state, 2);
    EXPECT_EQ(dev.vendor, "Maker");
    // Both fields lie beyond the 226-byte minimum and must come back empty, not as whatever
    // follows the message.
    EXPECT_TRUE(dev.clientId.empty());
    EXPECT_TRUE(dev.boundTime.empty());

    Message full = withPayload(MSG_DEVICE_INFO, 571, 'a');
    full.data()[169] = 0x04;
    // 570 and 571 are message offsets, well inside the 33 + 571 = 604 bytes.
    full.data()[570] = 0x11;  // containerIDPrefix
    full.data()[571] = 4;     // numPorts
    ASSERT_TRUE(readDeviceInfo(full, dev));
    EXPECT_EQ(dev.state, 0);
    EXPECT_EQ(dev.clientId, wxString('a', 64));
    EXPECT_EQ(dev.deviceSerial, wxString('a', 128));
    EXPECT_EQ(dev.containerIDPrefix, 0x11);
    EXPECT_EQ(dev.numPorts, 4);
    EXPECT_EQ(dev.boundTime, wxString('a', 32));
    EXPECT_FALSE(readDeviceInfo(withPayload(MSG_DEVICE_INFO, 225), dev));

    ServerConfigRecord cfg;
    Message shortCfg = withPayload(MSG_SERVER_CONFIG_CHANGED, 186, 1);
    ASSERT_TRUE(readServerConfig(shortCfg, cfg));
    EXPECT_FALSE(cfg.skyloomAvailable);
    EXPECT_EQ(cfg.skyloomPin, 0u);
    Message cfgFull = withPayload(MSG_SERVER_CONFIG_CHANGED, 192, 1);
    // A NUL in the first byte empties the name even though the rest of its field is filled with
    // ones.
    cfgFull.data()[33] = 0;
    ASSERT_TRUE(readServerConfig(cfgFull, cfg));
    EXPECT_TRUE(cfg.serverName.empty());
    EXPECT_TRUE(cfg.skyloomEnabled);
    EXPECT_EQ(cfg.skyloomPin, 0x01010101u);
    EXPECT_EQ(cfg.skyloomAuthorized, 1);
}

TEST(CatalogueTest, GadgetListAndTextsStayInsideTheMessage)
{
    // A 4-byte count, then 2 + 64 + 64 = 130 bytes for one entry, so the message has room for
    // exactly one.
    Message g = Message::create(MSG_GET_GADGETS_ACK, 4 + 130);
    writeField<int32_t>(g, 33, 1);
    writeField<uint16_t>(g, 37, 5);
    writeText(g, 39, 64, "Pad");
    writeText(g, 103, 64, "Desk");
    std::vector<GadgetEntry> list;
    ASSERT_TRUE(readGadgets(g, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 5);
    EXPECT_EQ(list[0].name, "Pad");
    EXPECT_EQ(list[0].location, "Desk");
    // Two entries would need 264 payload bytes where there are 134, so the count is refused, as is
    // the negative one below.
    writeField<int32_t>(g, 33, 2);
    EXPECT_FALSE(readGadgets(g, list));
    writeField<int32_t>(g, 33, -1);
    EXPECT_FALSE(readGadgets(g, list));

    Message notice = withPayload(MSG_SERVER_NOTICE, 40, 'z');  // no NUL anywhere
    // The message ends at 33 + 40 = 73 and the notice text starts at 65, which leaves 8
    // characters. By the same sum, reading 64 bytes from 70 yields 3.
    EXPECT_EQ(readNoticeText(notice), wxString('z', 8));
    EXPECT_EQ(readResult(Message::create(MSG_UNBIND_ACK, 0)), 0);
    EXPECT_EQ(readText(notice, 70, 64), wxString('z', 3));
}

// Server messages and notices are cut (at a character boundary, with a marker) before
// anything stores, shows or logs them; a huge one never becomes a huge string.
TEST(CatalogueTexts, LongServerTextsAreCutWithAMarker)
{
    const std::string e = "\xc3\xa9";  // two bytes per character
    std::string big;
    for (int i = 0; i < 512 * 1024; ++i)
        big += e;
    for (uint8_t type : {MSG_SERVER_MESSAGE, MSG_SERVER_NOTICE}) {
        SCOPED_TRACE(int(type));
        // A notice has 32 payload bytes ahead of its text; a server message starts with the text.
        const uint32_t at = type == MSG_SERVER_MESSAGE ? 33 : 65;
        Message m = Message::create(type, uint32_t(at - 33 + big.size()));
        std::memcpy(m.data() + at, big.data(), big.size());
        const wxString text = type == MSG_SERVER_MESSAGE ? readMessageText(m) : readNoticeText(m);
        ASSERT_TRUE(text.EndsWith(kTextCutMarker));
        const wxString kept = text.Left(text.length() - wxString(kTextCutMarker).length());
        EXPECT_EQ(kept, wxString::FromUTF8(big.data(), kMaxServerTextBytes));
    }
    Message list = Message::create(MSG_LIST_IGNORED_ACK, uint32_t(big.size()));
    std::memcpy(list.data() + 33, big.data(), big.size());
    // The limit counts bytes, the length counts characters, and each character here takes two
    // bytes.
    EXPECT_EQ(readListText(list).length(), kMaxServerListBytes / 2 + wxString(kTextCutMarker).length());
    // A text that ends in time is kept whole.
    Message small = Message::create(MSG_SERVER_MESSAGE, 5000);
    // The 4000 expected characters need a NUL right behind them, which comes from the payload as
    // `Message::create` left it.
    std::memset(small.data() + 33, 'a', 4000);
    EXPECT_EQ(readMessageText(small), wxString('a', 4000));
}
