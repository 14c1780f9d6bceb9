// The KVM text table and its lookup with the English fall-back, and the hub request bytes.

#include <gtest/gtest.h>

#include "kvmip/manager/HubRequests.h"
#include "kvmip/manager/KvmTexts.h"

namespace {
// A language without a section of its own, such as DE-DE or the empty name, gets the English text.
// A key found nowhere comes back as itself, so a missing text shows up as its key instead of as an
// empty label.
TEST(KvmTexts, LookupFallsBackToEnglishThenToTheKey)
{
    struct Case {
        const char* language;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"EN-US", "VIEW_MENU_ITEM", "View"},
        {"ZH-CN", "MOUSE_MODE_STR", "鼠标模式"},
        {"ZH-CN", "ATX_STR", "ATX"},  // not in the Chinese section
        {"ZH-CN", "ATX_SHORT_PRESS_RESET_STR", "Short Press Reset Button"},
        {"DE-DE", "IMAGE_FORMAT_LABEL", "Image Format"},
        {"DE-DE", "REMEMBER_LABEL", "Remember"},
        {"EN-US", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"ZH-CN", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        // A key that is the prefix of others (ATX_STR / ATX_SHORT_...) is not confused.
        {"EN-US", "ATX_STR", "ATX"},
        {"EN-US", "RELATIVE_MOUSE_RELEASE_STR", "(Relative mouse - CTRL+ALT%s to release)"},
        {"EN-US", "NOT_SURE_VIDEO_STR",
         "Not sure what Video Adapter to use, please right click and select Use on the adapter"},
        {"", "VIEW_MENU_ITEM", "View"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvmText(c.key, c.language), wxString::FromUTF8(c.text)) << c.language << " " << c.key;
}

TEST(KvmTexts, TableHoldsEveryKeyInEnglishAndAllButTheAtxOnesInChinese)
{
    const wxString table = wxString::FromUTF8(kvmTextTable());
    // The Chinese section has to follow the English one, since the counts below split the table at
    // this heading.
    const int zh = table.Find("ZH-CN\n");
    ASSERT_NE(zh, wxNOT_FOUND);
    // Each entry has one equals sign, so counting them counts the entries as long as no text
    // contains one. The sections differ by 37 - 33 = 4 entries.
    EXPECT_EQ(table.Left(zh).Freq('='), 37u);
    EXPECT_EQ(table.Mid(zh).Freq('='), 33u);
    EXPECT_TRUE(table.EndsWith("\n"));
    // The table ends in exactly one line break, with no blank line after the last entry.
    EXPECT_FALSE(table.EndsWith("\n\n"));
    // A backslash-n pair inside a text becomes a line break.
    EXPECT_EQ(kvmLookupText("EN-US\nA\t=one\\ntwo\n", "EN-US", "A"), "one\ntwo");
    // The whole key has to match: looking up A where only AB exists returns the key A, not x.
    EXPECT_EQ(kvmLookupText("EN-US\nAB\t=x\n", "EN-US", "A"), "A");
}

std::vector<uint8_t> bytesOf(const Message& m)
{
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

// The 33-byte header of a hub request to address 0x01020304 with no completion token.
std::vector<uint8_t> header(uint32_t payloadLength)
{
    // 9 bytes here, zeros up to 25, then 4 of address and 4 of length make 33.
    std::vector<uint8_t> h = {59, 0, 0, 0, 0, 0, 0, 0, 0};
    h.resize(25, 0);
    for (uint8_t b : {0x04, 0x03, 0x02, 0x01})
        h.push_back(b);
    // The length goes low byte first, like the address: 10 becomes 0A 00 00 00.
    for (int i = 0; i < 4; ++i)
        h.push_back(uint8_t(payloadLength >> (8 * i)));
    return h;
}

// The port lands in byte 4, the low byte of the setup packet's index field. Requests with data
// announce 2 bytes in the length field and append them. Reboot, HfcOn, HfcOff and BootRom share
// one setup packet and differ only in those two bytes, so the data has to be compared as well.
TEST(HubRequestBytes, EveryRequestIsTheSetupPacketAndDataAfterTheHeader)
{
    struct Case {
        HubRequest request;
        uint8_t port;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {HubRequest::PortPowerOn, 2, {0x23, 0x03, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {HubRequest::PortPowerOff, 4, {0x23, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {HubRequest::FlexConnect, 0, {0x40, 0x02, 0x62, 0x85, 0x00, 0x00, 0x02, 0x00, 0x01, 0x04}},
        {HubRequest::FlexDisconnect, 0, {0x40, 0x02, 0x20, 0x85, 0x00, 0x00, 0x02, 0x00, 0x02, 0x04}},
        {HubRequest::Reboot, 0, {0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02}},
        {HubRequest::HfcOn, 0, {0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {HubRequest::HfcOff, 0, {0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00}},
        {HubRequest::BootRom, 0, {0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x03}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> expected = header(uint32_t(c.payload.size()));
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        const Message m = buildHubRequest(c.request, 0x01020304, c.port);
        EXPECT_EQ(bytesOf(m), expected) << int(c.request);
        // 33 + 8 = 41 bytes without data, 33 + 10 = 43 with it.
        EXPECT_EQ(m.size(), c.payload.size() == 8 ? 41u : 43u);
    }
}

TEST(HubRequestBytes, AnswerResultIsZeroWhenTooShortToHoldOne)
{
    Message ok = Message::create(MSG_HUB_REQUEST_ACK, 4);
    // Low byte first: 0x90 + 0x04 * 256 = 144 + 1024 = 1168.
    ok.payload()[0] = 0x90;  // 1168 = 0x490
    ok.payload()[1] = 0x04;
    EXPECT_EQ(hubAckResult(ok), 1168);
    Message negative = Message::create(MSG_HUB_REQUEST_ACK, 4);
    // Four 0xFF bytes must read as signed -1, not as a large positive number.
    std::memset(negative.payload(), 0xFF, 4);
    EXPECT_EQ(hubAckResult(negative), -1);
    // One byte short of a 32-bit result. The bytes are non-zero, so a partial read would show up
    // as something other than 0.
    Message shortAnswer = Message::create(MSG_HUB_REQUEST_ACK, 3);
    std::memset(shortAnswer.payload(), 0x01, 3);
    EXPECT_EQ(hubAckResult(shortAnswer), 0);
    // A default-constructed message must also give 0.
    EXPECT_EQ(hubAckResult(Message()), 0);
}
}  // namespace
