// Shared helpers: host and port texts, relay addresses, Base58, versions, identity,
// socket addresses and the vhci port lookup.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Application.h"
#include "core/IdBase64.h"
#include "tests/support/FakeKernelRoot.h"
#include "core/Utilities.h"

namespace {
// Only the configuration read that the identity needs.
class FakeApplication : public Application {
public:
    wxString clientId;
    // The writes report success but store nothing, so no test can change what a later read
    // returns.
    bool configWriteString(const wxString&, const wxString&) override { return true; }
    bool configWriteBool(const wxString&, bool) override { return true; }
    bool configWriteInt(const wxString&, int, bool) override { return true; }
    bool configReadString(const wxString&, wxString&) override { return false; }
    bool configReadString(const wxString&, wxString& out, const wxString&) override { out = clientId; return true; }
    wxString configReadString(const wxString& key, const wxString& def) override
    {
        // Only the client id key is answered from the field; other keys get the caller's default.
        return key == "/General/ClientId" ? clientId : def;
    }
    bool configReadLong(const wxString&, long& out, long def) override { out = def; return false; }
    long configReadLong(const wxString&, long def) override { return def; }
    int configReadInt(const wxString&, int def) override { return def; }
    bool configReadBool(const wxString&, bool def) override { return def; }
    wxString getConnectionIPAsString(uint16_t) override { return ""; }
    wxString getSSLPeerInfoString(uint16_t) override { return ""; }
    wxString getLogPath() override { return ""; }
    bool hasCmdLineArg(const wxString&) override { return false; }
};

// The result is read up to the terminating NUL that base58Encode writes. Sixteen bytes need at
// most 22 digits, so the buffer is ample for the ids used here.
std::string encode58(const std::vector<uint8_t>& bytes)
{
    char out[128];
    EXPECT_TRUE(base58Encode(bytes.data(), bytes.size(), out, sizeof(out)));
    return out;
}
}

TEST(HostPort, SplitTable)
{
    // A single colon separates the port, and a port text without a leading number gives the
    // default. "+81x" is read as far as the digits go, hence 81. With several colons and no
    // brackets the whole text is the host, so "fe80::1:7000" keeps its last part.
    struct Case { const char* text; const char* host; int port; };
    const Case cases[] = {
        {"server", "server", 7575},
        {"  server:7000 ", "server", 7000},
        {"server:", "server", 7575},
        {"server:abc", "server", 7575},
        {"server:+81x", "server", 81},
        {"[fe80::1]:7575", "[fe80::1]", 7575},
        {"[fe80::1]", "[fe80::1]", 7575},
        {"[::1]:9", "[::1]", 9},
        {"fe80::1", "fe80::1", 7575},
        {"fe80::1:7000", "fe80::1:7000", 7575},
        {"", "", 7575},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        wxString host;
        // The start value is neither a valid port nor the default, so a call that left the port
        // unset would be noticed.
        int32_t port = -5;
        splitHostPort(c.text, host, port, 7575);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(formatHostPort("box", 7575), "box:7575");
    // A host with colons gets brackets so that the port stays distinguishable. A host already in
    // brackets is not wrapped twice.
    EXPECT_EQ(formatHostPort("fe80::1", 7000), "[fe80::1]:7000");
    EXPECT_EQ(formatHostPort("[fe80::1]", 7000), "[fe80::1]:7000");
}

TEST(RelayAddress, Form)
{
    // The accepted lengths run from 21 to 29, with exactly one "-". The shortest form is 16 + 1 +
    // 4 characters, from ids made almost entirely of zero bytes; the longest is 22 + 1 + 6, from
    // bytes of 0xFF. The encoding test below builds both.
    struct Case { const char* text; bool relay; };
    const Case cases[] = {
        {"1111111111111111-1112", true},               // 21
        {"YcVfxkQb6JRzqk5kF2tNLv-7YXq9G", true},       // 29
        {"111111111111111-1112", false},               // 20
        {"YcVfxkQb6JRzqk5kF2tNLv-7YXq9GA", false},     // 30
        {"1111111111111111-11-12", false},
        {"1111111111111111.1112x", false},
        {"1111111111111111:11123", false},
        {"111111111111111111112", false},              // no "-"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSkyloomAddress(c.text), c.relay);
    }
}

TEST(Base58, EncodeVectors)
{
    // A leading zero byte becomes a "1" of its own, since it adds nothing to the number. In the
    // third vector two zero bytes give "11" before the digits of the rest.
    EXPECT_EQ(encode58({0}), "1");
    EXPECT_EQ(encode58({}), "");
    EXPECT_EQ(encode58({0, 0, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4");
    EXPECT_EQ(encode58({'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}), "2NEpo7TZRRrLZSi2U");
    EXPECT_EQ(encode58(std::vector<uint8_t>(16, 0)) + "-" + encode58({0, 0, 0, 1}), "1111111111111111-1112");
    EXPECT_EQ(encode58(std::vector<uint8_t>(16, 0xFF)) + "-" + encode58({0xFF, 0xFF, 0xFF, 0xFF}),
              "YcVfxkQb6JRzqk5kF2tNLv-7YXq9G");

    const uint8_t data[] = {0xFF, 0xFF, 0xFF, 0xFF};
    char small[6];
    std::size_t needed = 0;
    // Six digits and the terminator need 7 characters. The call with room for 6 fails but still
    // reports the size needed, and a buffer of exactly 7 is enough.
    EXPECT_FALSE(base58Encode(data, 4, small, sizeof(small), &needed));
    EXPECT_EQ(needed, 7u);
    char exact[7];
    EXPECT_TRUE(base58Encode(data, 4, exact, sizeof(exact), &needed));
    EXPECT_STREQ(exact, "7YXq9G");
}

TEST(Base58, DecodeVectorsAndFailures)
{
    // The nines make untouched bytes visible: decoding a single "1" must clear the whole buffer,
    // though the reported size is 1.
    uint8_t pin[4] = {9, 9, 9, 9};
    // size goes in as the capacity and comes out as the number of decoded bytes, so it has to be
    // set again before each call.
    std::size_t size = 4;
    ASSERT_TRUE(base58Decode(pin, &size, "1", 1));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), std::vector<uint8_t>({0, 0, 0, 0}));

    size = 4;
    ASSERT_TRUE(base58Decode(pin, &size, "7YXq9G", 6));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::vector<uint8_t>(pin, pin + 4), std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0xFF}));

    uint8_t id[16];
    size = 16;
    // The bytes are aligned to the end of the buffer. Six bytes in 16 start at index 10, so the
    // two zero bytes land at 10 and 11, 0x28 at 12 and 0xcd at 15.
    ASSERT_TRUE(base58Decode(id, &size, "11233QC4", 8));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(id[12], 0x28);
    EXPECT_EQ(id[15], 0xcd);
    EXPECT_EQ(id[0], 0);

    // Round trip of a full id with a leading zero byte.
    std::vector<uint8_t> original = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
    const std::string text = encode58(original);
    size = 16;
    ASSERT_TRUE(base58Decode(id, &size, text.c_str(), text.size()));
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), original);
    EXPECT_EQ(size, 16u);

    for (const char* bad : {"0", "O", "I", "l", "2N+p", "abc\xC3\xA9", "7YXq9GG"}) {
        SCOPED_TRACE(bad);
        size = 4;
        EXPECT_FALSE(base58Decode(pin, &size, bad, std::strlen(bad)));
    }
    size = 4;
    // The literal is split so that the "2" does not become part of the octal escape. The length is
    // passed explicitly, because strlen would stop at the NUL and see a valid "2".
    EXPECT_FALSE(base58Decode(pin, &size, "2\0" "2", 3));  // an embedded NUL is not a digit
}

TEST(Versions, Compare)
{
    // lower is true only if a is strictly older than b; equal versions give false. Parts compare
    // as numbers, so 10 is above 9, where a text comparison would order them the other way.
    struct Case { const char* a; const char* b; bool lower; };
    const Case cases[] = {
        {"2.4.4", "2.4.5", true},
        {"2.10.0", "2.9.9", false},
        {"2.9.9", "2.10.0", true},
        {"6.0.2", "6.0.2", false},
        {"1.2", "1.2.2", false},    // a single dot: minor and revision both 2
        {"1.2", "1.2.3", true},
        {"3", "3.3.3", false},      // no dot: the number for all three parts
        {"x.1.1", "0.1.2", true},   // not a number reads as 0
        {"5.1.2.3", "5.1.3", false},  // minor is "1.2" up to the last dot: 1; revision 3 = 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.lower);
    }
}

TEST(Identity, ClientIdThenSudoUserThenPasswordEntry)
{
    FakeApplication app;
    const char* sudo = std::getenv("SUDO_USER");
    // Copied before the variable is changed, since the pointer from getenv may not outlive setenv
    // or unsetenv.
    const std::string savedSudo = sudo ? sudo : "";
    app.clientId = "  desk 7 ";
    EXPECT_EQ(getClientIdentity(app), "desk 7");

    // An id of blanks counts as not set, so the identity falls through to SUDO_USER.
    app.clientId = "   ";
    ::setenv("SUDO_USER", "alice", 1);
    EXPECT_EQ(getClientIdentity(app), "alice (alice)");

    ::unsetenv("SUDO_USER");
    // This result depends on the account that runs the test, so only the form "name (login)" is
    // checked.
    const wxString own = getClientIdentity(app);
    EXPECT_TRUE(own.EndsWith(")"));
    EXPECT_NE(own.Find(" ("), wxNOT_FOUND);
    if (sudo)
        ::setenv("SUDO_USER", savedSudo.c_str(), 1);
}

TEST(SocketAddress, Text)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(7575);
    inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
    EXPECT_EQ(formatSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)), "192.168.1.20");
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    EXPECT_EQ(formatSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), "fe80::1");
    sockaddr un {};
    un.sa_family = AF_UNIX;
    EXPECT_EQ(formatSocketAddress(&un, sizeof(un)), "");
    // The family field lies within the four bytes, but the address is not complete, so the given
    // length decides and the text is empty.
    EXPECT_EQ(formatSocketAddress(reinterpret_cast<sockaddr*>(&v4), 4), "");  // truncated

    // Through a transport's peer name.
    struct FakeTransport {
        // formatSocketAddress accepts any type with this member. It must fill in the address, set
        // the length and return 0 for success.
        int getPeerName(sockaddr* a, socklen_t* len)
        {
            sockaddr_in in {};
            in.sin_family = AF_INET;
            inet_pton(AF_INET, "10.1.2.3", &in.sin_addr);
            std::memcpy(a, &in, sizeof(in));
            *len = sizeof(in);
            return 0;
        }
    } transport;
    EXPECT_EQ(formatSocketAddress(transport), "10.1.2.3");

    Id16 zero {};
    EXPECT_TRUE(isAllZero16(zero.data()));
    // Setting the last byte catches a check that stops before the end of the 16 bytes.
    zero[15] = 1;
    EXPECT_FALSE(isAllZero16(zero.data()));
}

namespace {
// A fake sysfs tree under a temporary root, used through QX_KERNEL_ROOT.
class VhciStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The second controller has a directory but no status file of its own. Its ports stand in
        // status.1 under the first controller, so a lookup for vhci_hcd.1 has to read there.
        kernel.makeDir("/sys/devices/platform/vhci_hcd.1");
        // The 3-10 line stands before the 3-1 line, so a search by prefix would find the wrong
        // port first. The port column is decimal and counts from 0.
        write("vhci_hcd.0/status",
              "hub port sta spd dev      sockfd local_busid\n"
              "hs  0000 006 002 00010002 000005 1-1\n"
              "hs  0001 004 000 00000000 000000 0-0\n"
              "hs  0009 006 002 00010003 000006 3-10\n"
              "ss  0010 006 003 00020002 000007 3-1\n");
        write("vhci_hcd.0/status.1",
              "hub port sta spd dev      sockfd local_busid\n"
              "hs  0016 006 002 00010004 000008 5-2\n");
    }
    void write(const std::string& rel, const std::string& text)
    {
        kernel.write("/sys/devices/platform/" + rel, text);
    }
    FakeKernelRoot kernel;
    const std::string& root = kernel.root();
};
}

TEST_F(VhciStatus, PortOfTheExactBusIdOnEveryController)
{
    // The expected port is the column value plus one, which leaves 0 free for "not found": 0010
    // gives 11, and 0016 gives 17. The bus id is the path part after usbN, so a path that ends at
    // usb3 gives 0.
    struct Case { const char* path; int port; };
    const Case cases[] = {
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", 11},  // not the 3-10 line
        {"/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/video4linux/video0", 10},
        {"add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/sound/card1/pcmC1D0c", 1},
        {"add@/devices/platform/vhci_hcd.1/usb5/5-2/5-2:1.0/tty/ttyACM1", 17},   // second controller
        {"add@/devices/platform/vhci_hcd.0/usb3/3-4/3-4:1.0/tty/ttyACM0", 0},    // not attached
        {"add@/devices/platform/vhci_hcd.7/usb9/9-1/9-1:1.0/tty/ttyACM0", 0},    // no status file
        {"add@/devices/platform/../../../etc/x/y", 0},                            // not a controller name
        {"add@/devices/platform/vhci_hcd.0/usb3", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readVhciPortStatus(c.path), c.port);
    }
}
