// Exact XML forms of the serialisable payloads and their readers.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/AppPayloads.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"

namespace {
// One row of the table: a maker for a filled payload, the event id handed to toXML and the exact
// text expected, with its closing line break.
struct XmlCase {
    const char* label;
    // A maker and not an object, so each use gets a fresh payload, held through the common base
    // class.
    std::function<std::unique_ptr<SerializablePayload>()> make;
    // Passed to toXML for every class, though the latency payload does not write it.
    int eventId;
    const char* expected;
};

// The rows also cover limits and escaping: the largest 32-bit address and 16-bit connection id,
// and all five characters that XML replaces by entities. A port of -1 stays "-1" in
// HostPortPayload.
const XmlCase kCases[] = {
    {"QualifiedAddress", [] { return std::make_unique<QualifiedAddressPayload>(5, 2); }, 57,
     "<QualifiedAddressPayload eventId=\"57\" address=\"5\" connectionId=\"2\"/>\n"},
    {"AddressConnIdString", [] { return std::make_unique<AddressConnIdStringPayload>(4294967295u, 65535, "hook & <go>"); }, 83,
     "<AddressConnIdStringPayload eventId=\"83\" address=\"4294967295\" connectionId=\"65535\" string=\"hook &amp; &lt;go&gt;\"/>\n"},
    {"String", [] { return std::make_unique<StringPayload>("say \"hi\" 'x'"); }, 62,
     "<StringPayload eventId=\"62\" string=\"say &quot;hi&quot; &apos;x&apos;\"/>\n"},
    {"HostPort", [] { return std::make_unique<HostPortPayload>("fe80::1", -1); }, 21,
     "<HostPortPayload eventId=\"21\" host=\"fe80::1\" port=\"-1\"/>\n"},
    {"IgnoreDevice", [] {
         auto p = std::make_unique<IgnoreDevicePayload>();
         // The ids are written in decimal: 0x1209 is 4096 + 512 + 9 = 4617.
         p->idVendor = 0x1209; p->idProduct = 7; p->connectionId = 3; p->deviceSerial = "S1"; p->qualifyBySerial = true;
         return p; }, 72,
     "<IgnoreDevicePayload eventId=\"72\" idVendor=\"4617\" idProduct=\"7\" connectionId=\"3\" deviceSerial=\"S1\" qualifyBySerial=\"true\"/>\n"},
    {"ToggleAutoUse", [] {
         auto p = std::make_unique<ToggleAutoUsePayload>();
         p->serverSerial = "SER"; p->serverName = "srv"; p->serverInterfaceName = "eth0";
         p->idProduct = 2; p->idVendor = 1; p->address = 9; p->connectionId = 4; p->state = 255;
         return p; }, 51,
     "<ToggleAutoUsePayload eventId=\"51\" serverSerial=\"SER\" serverName=\"srv\" serverInterfaceName=\"eth0\" idProduct=\"2\" idVendor=\"1\" address=\"9\" connectionId=\"4\" state=\"255\"/>\n"},
    {"RenameServer", [] {
         auto p = std::make_unique<RenameServerPayload>();
         p->serverSerial = "A"; p->serverName = "B";
         return p; }, 18,
     "<RenameServerPayload eventId=\"18\" serverSerial=\"A\" serverName=\"B\"/>\n"},
    {"Reverse", [] {
         auto p = std::make_unique<ReversePayload>();
         // This class writes its port as an unsigned 32-bit number, so -1 comes out as 4294967295,
         // unlike the port of HostPortPayload.
         p->serverSerial = "A"; p->clientHost = "h"; p->clientPort = -1;
         return p; }, 74,
     "<ReversePayload eventId=\"74\" serverSerial=\"A\" clientHost=\"h\" clientPort=\"4294967295\"/>\n"},
    {"SetDeviceNickname", [] { return std::make_unique<SetDeviceNicknamePayload>(1, 2, 0xFFFF, 0xFFFF, "", "Cam"); }, 25,
     "<SetDeviceNicknamePayload eventId=\"25\" address=\"1\" connectionId=\"2\" idVendor=\"65535\" idProduct=\"65535\" deviceSerial=\"\" nickname=\"Cam\"/>\n"},
    {"SendToGadget", [] {
         auto p = std::make_unique<SendToGadgetPayload>();
         p->address = 3; p->myConnectionId = 1; p->targetConnectionId = 2;
         return p; }, 154,
     "<SendToGadgetPayload eventId=\"154\" address=\"3\" myConnectionId=\"1\" targetConnectionId=\"2\"/>\n"},
    {"ToggleSkyloomOrder", [] {
         auto p = std::make_unique<ToggleSkyloomPayload>();
         // The flag is set first here but written last: the order of the attributes belongs to the
         // class, not to the assignments.
         p->on = true; p->serverSerial = "X9";
         return p; }, 94,
     "<ToggleSkyloomPayload eventId=\"94\" serverSerial=\"X9\" on=\"true\"/>\n"},
    {"LatencyNoEventId", [] {
         auto p = std::make_unique<ConnectionLatencyStatisticPayload>();
         // The float is written with six decimals, so 1.5 becomes "1.500000".
         p->connectionId = 7; p->latency = 1.5f; p->connectionName = "srv";
         return p; }, 92,
     "<ConnectionLatencyStatisticPayload connectionId=\"7\" latency=\"1.500000\" connectionName=\"srv\"/>\n"},
};

// A fresh object of the same class, to read the text back into.
std::unique_ptr<SerializablePayload> blankLike(const SerializablePayload& p)
{
    // The class is chosen by the name the payload gives itself, the same name that opens its XML
    // element.
    const std::string name = p.className();
    if (name == "QualifiedAddressPayload") return std::make_unique<QualifiedAddressPayload>();
    if (name == "AddressConnIdStringPayload") return std::make_unique<AddressConnIdStringPayload>();
    if (name == "StringPayload") return std::make_unique<StringPayload>();
    if (name == "HostPortPayload") return std::make_unique<HostPortPayload>();
    if (name == "IgnoreDevicePayload") return std::make_unique<IgnoreDevicePayload>();
    if (name == "ToggleAutoUsePayload") return std::make_unique<ToggleAutoUsePayload>();
    if (name == "RenameServerPayload") return std::make_unique<RenameServerPayload>();
    if (name == "ReversePayload") return std::make_unique<ReversePayload>();
    if (name == "SetDeviceNicknamePayload") return std::make_unique<SetDeviceNicknamePayload>();
    if (name == "SendToGadgetPayload") return std::make_unique<SendToGadgetPayload>();
    if (name == "ToggleSkyloomPayload") return std::make_unique<ToggleSkyloomPayload>();
    // Any name not listed above ends here. A new class in the table needs its own line, or its
    // text would be read into a latency payload.
    return std::make_unique<ConnectionLatencyStatisticPayload>();
}
}

TEST(PayloadXml, ExactFormAndRoundTripOfEveryClass)
{
    for (const XmlCase& c : kCases) {
        SCOPED_TRACE(c.label);
        auto payload = c.make();
        const wxString xml = payload->toXML(c.eventId);
        // The comparison is on UTF-8 bytes, so attribute order, spacing and the final line break
        // all count.
        EXPECT_EQ(std::string(xml.utf8_str()), c.expected);
        // Reading the text back and writing it again gives the same text.
        auto copy = blankLike(*payload);
        ASSERT_TRUE(copy->fromXML(xml));
        // Comparing the rewritten text checks every written field without a comparison operator
        // for each class.
        EXPECT_EQ(std::string(copy->toXML(c.eventId).utf8_str()), c.expected);
    }
}

TEST(PayloadXml, HostileAndNonAsciiTextRoundTrips)
{
    // Holds a quote, an element end and the start of another element, so one unescaped character
    // would break the attribute. The other bytes are an accented letter and the euro sign, two and
    // three bytes long.
    const wxString hostile = wxString::FromUTF8("\"&<>' \xC3\xA9\xE2\x82\xAC /> <x a=\"");
    AddressConnIdStringPayload p(1, 2, hostile);
    AddressConnIdStringPayload back;
    ASSERT_TRUE(back.fromXML(p.toXML(2)));
    EXPECT_EQ(back.string, hostile);
    EXPECT_EQ(back.address, 1u);
}

TEST(PayloadXml, NotXmlFailsAndChangesNothing)
{
    // Besides empty and plain text, the list has a mismatched closing tag and an element that
    // repeats an attribute; both count as unreadable.
    for (const char* text : {"", "<bad", "not xml", "<a></b>", "<a x=\"1\" x=\"2\"/>"}) {
        SCOPED_TRACE(text);
        // Non-zero start values, so a reader that cleared its fields before finding the error
        // would be noticed.
        QualifiedAddressPayload p(11, 12);
        EXPECT_FALSE(p.fromXML(text));
        EXPECT_EQ(p.address, 11u);
        EXPECT_EQ(p.connectionId, 12u);
    }
}

TEST(PayloadXml, MissingAndMalformedAttributesReadAsEmpty)
{
    // Any element name is accepted; every missing field becomes zero, false or empty.
    IgnoreDevicePayload p;
    // Every field gets a value other than its empty one, so the checks below show that reading
    // overwrote it. Text that parses replaces the whole payload, unlike text that does not.
    p.idVendor = 1; p.idProduct = 2; p.connectionId = 3; p.deviceSerial = "s"; p.qualifyBySerial = true;
    ASSERT_TRUE(p.fromXML("<Other/>"));
    EXPECT_EQ(p.idVendor, 0u);
    EXPECT_EQ(p.idProduct, 0u);
    EXPECT_EQ(p.connectionId, 0u);
    EXPECT_TRUE(p.deviceSerial.empty());
    EXPECT_FALSE(p.qualifyBySerial);

    // Numbers are read from the front: blanks are skipped and reading stops at the first
    // non-digit, so "  12abc" gives 12 and "x" gives 0. A -1 cut to 16 bits is 65535, and the flag
    // is true only for lower-case "true".
    ASSERT_TRUE(p.fromXML("<IgnoreDevicePayload idVendor=\"  12abc\" idProduct=\"-1\" connectionId=\"x\" qualifyBySerial=\"TRUE\"/>"));
    EXPECT_EQ(p.idVendor, 12u);
    EXPECT_EQ(p.idProduct, 65535u);
    EXPECT_EQ(p.connectionId, 0u);
    EXPECT_FALSE(p.qualifyBySerial);
}

TEST(PayloadXml, OutOfRangeNumbersAreTruncatedToTheFieldWidth)
{
    QualifiedAddressPayload q;
    // Both values are too big for their fields. 4294967297 is 2^32 + 1 and leaves 1 in 32 bits;
    // 70000 leaves 4464 in 16 bits.
    ASSERT_TRUE(q.fromXML("<QualifiedAddressPayload address=\"4294967297\" connectionId=\"70000\"/>"));
    EXPECT_EQ(q.connectionId, 4464u);
    EXPECT_EQ(q.address, 1u);

    ToggleAutoUsePayload t;
    ASSERT_TRUE(t.fromXML("<ToggleAutoUsePayload state=\"257\" address=\"99999999999999999999999\"/>"));
    // The state is eight bits wide, so 257 - 256 leaves 1.
    EXPECT_EQ(t.state, 1u);
    EXPECT_EQ(t.address, 0xFFFFFFFFu);  // saturated by the conversion, then cut to 32 bits

    ConnectionLatencyStatisticPayload l;
    // The latency follows the same rule as whole numbers, skipping the blank and stopping at "ms".
    // The -3 wraps in 16 bits to 65536 - 3 = 65533.
    ASSERT_TRUE(l.fromXML("<x latency=\" 2.25ms\" connectionId=\"-3\"/>"));
    EXPECT_FLOAT_EQ(l.latency, 2.25f);
    EXPECT_EQ(l.connectionId, 65533u);
}

TEST(PlainPayloads, OwnedBuffersAreDuplicatedOnCopy)
{
    auto first = std::make_unique<StartServerAdminPayload>();
    first->data = {1, 2, 3};
    StartServerAdminPayload second = *first;
    // The source is destroyed before the copy is looked at, so the copy must hold its own bytes.
    first.reset();
    ASSERT_EQ(second.size(), 3);
    EXPECT_EQ(second.data[2], 3);
}

TEST(PlainPayloads, SharedSocketIsClosedOnceByTheLastCopyUnlessReleased)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        SkyloomRendezvousConnectionAvailablePayload a;
        // From here the payload owns the descriptor and shares it with its copies; the test must
        // not close it itself.
        a.socket = SharedFd(fds[0]);
        SkyloomRendezvousConnectionAvailablePayload b = a;
        EXPECT_EQ(b.socket.get(), fds[0]);
    }
    // Closed by the last copy: the write end now sees no reader.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    {
        SkyloomRendezvousConnectionAvailablePayload a;
        a.socket = SharedFd(fds[1]);
        SkyloomRendezvousConnectionAvailablePayload b = a;
        // Releasing through one copy gives the descriptor back to the caller and empties the
        // shared holder, so the other copy finds -1 and neither closes it.
        EXPECT_EQ(b.socket.release(), fds[1]);
        EXPECT_EQ(a.socket.release(), -1);
    }
    // Still open after both payloads are gone, so closing it is now the test's task.
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[1]);
}

TEST(PlainPayloads, MessageBoxDefaultStyleAndBoundPayloadArgumentOrder)
{
    // The default is wxOK (4) together with wxICON_ERROR (512).
    EXPECT_EQ(MessageBoxEvent("x").style, 516);
    Id16 hub {};
    hub[0] = 9;
    // The arguments are mostly plain numbers, so the compiler would accept a swapped pair.
    // Different values for prefix and port, 5 and 6, make such a swap visible.
    OsDeviceBoundEventPayload p(1, 2, 3, 4, "ser", "/dev/ttyACM0", "srv", 77, hub, /*prefix*/ 5, /*port*/ 6);
    EXPECT_EQ(p.parentHubContainerIDPrefix, 5);
    EXPECT_EQ(p.parentHubPort, 6);
    EXPECT_EQ(p.parentHubContainerID[0], 9);
}
