// Multicast DNS answers: what one message says about a server, the bounds of every read,
// and which server (host, TLS) an answer announces.
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serverlink/DnsRecordParser.h"
#include "serverlink/LiteLookupService.h"

namespace {
using Bytes = std::string;

// Big-endian, as DNS puts numbers on the wire: 7575 (0x1D97) becomes the bytes 1D 97. Values above
// 0xFFFF lose their upper bits.
Bytes be16(unsigned v)
{
    return Bytes {char(v >> 8), char(v & 0xff)};
}
// Encodes dotted text as length-prefixed labels closed by a zero byte: "a.local." becomes 01 'a'
// 05 "local" 00. A missing final dot gives the same bytes, and empty text gives just the zero
// byte. Label lengths are not checked, so callers keep each one within the 63 that DNS allows.
Bytes dnsName(const std::string& text)
{
    Bytes out;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        out += char(dot - start);
        out += text.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}
// Builds one resource record: owner, type, class, a TTL of 120, data length and data. A
// non-negative claimed replaces the true length, which is how the tests make a record that
// promises more data than follows.
Bytes rr(const Bytes& owner, unsigned type, const Bytes& data, int claimed = -1)
{
    return owner + be16(type) + be16(0x8001) + Bytes {0, 0, 0, 120} + be16(claimed < 0 ? data.size() : claimed) + data;
}
// The 12-byte message header with response flags. The parameters put the answer count first
// because most messages here carry no question, while the wire order is questions, answers,
// authority, additional. The counts are not tied to the records appended later, so a test can make
// them disagree.
Bytes header(unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned qd = 0)
{
    return be16(0) + be16(0x8400) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}
// inet_pton already stores the address in network order, so its four bytes can be copied unchanged
// as the data of an A record.
Bytes ipv4(const char* text)
{
    in_addr a {};
    inet_pton(AF_INET, text, &a);
    return Bytes(reinterpret_cast<const char*>(&a), 4);
}
Bytes ipv6(const char* text)
{
    in6_addr a {};
    inet_pton(AF_INET6, text, &a);
    return Bytes(reinterpret_cast<const char*>(&a), 16);
}
const std::string kPlain = "_qxusb._tcp.local.";

// PTR, TXT, SRV and A of one server.
std::vector<Bytes> server(const std::string& instance, unsigned port = 7575, const Bytes& txt = "\x05MyHub")
{
    // PTR data and the owner of TXT and SRV must be this same full instance name. The SRV target
    // in turn is the owner of the A record, so the four records form one chain from service type
    // to address.
    const std::string full = instance + "." + kPlain;
    return {rr(dnsName(kPlain), 12, dnsName(full)), rr(dnsName(full), 16, txt),
            rr(dnsName(full), 33, be16(0) + be16(0) + be16(port) + dnsName("host.local.")),
            rr(dnsName("host.local."), 1, ipv4("10.77.0.2"))};
}
Bytes join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const auto& p : parts)
        out += p;
    return out;
}

// Only the record left behind is examined. It starts default-constructed, and the tests expect a
// field that no accepted record filled to be empty or 0.
DnsServerRecord parse(const Bytes& message)
{
    // An exact-size block: a read past it shows under ASan.
    std::vector<uint8_t> block(message.begin(), message.end());
    DnsServerRecord r;
    dns::parseDnsMessage(block.data(), block.size(), r);
    return r;
}
}

TEST(DnsRecordParser, QueryBytes)
{
    const std::string plain = dns::buildQuery("_qxusb._tcp", false);
    // 12 header bytes, 19 for the name (7 + 5 + 6 + 1) and 4 for type and class. The caller passes
    // no domain; buildQuery appends ".local." itself.
    ASSERT_EQ(plain.size(), 35u);
    // The header helper writes response flags, so bytes 2 and 3 are zeroed to turn it into a
    // query. In an mDNS question the top bit of the class asks for a unicast reply.
    EXPECT_EQ(plain, header(0, 0, 0, 1).replace(2, 2, be16(0)) + dnsName(kPlain) + be16(12) + be16(0x8001));
    const std::string tls = dns::buildQuery("_ssl_qxusb._tcp", true);
    ASSERT_EQ(tls.size(), 39u);
    // The longer service name moves type and class to offset 35 (12 + 23). With true as the second
    // argument the class is plain 1, without the unicast bit.
    EXPECT_EQ(tls.substr(35), be16(12) + be16(1));
    // A service name of 25 characters is refused with an empty result, not cut short.
    EXPECT_EQ(dns::buildQuery(std::string(25, 'x'), false), "");
}

TEST(DnsRecordParser, Messages)
{
    const auto good = server("MyHub");
    // A record overrunning the message ends its section; a complete server after it is not read.
    const Bytes overrun = header(1, 0, 4) + rr(dnsName(kPlain), 16, "\x05short", 400) + join(server("Hidden", 7581));
    // A PTR whose data is a pointer to itself.
    Bytes loop = header(1) + dnsName(kPlain) + be16(12) + be16(1) + Bytes {0, 0, 0, 1} + be16(2);
    // The size is taken before the append, so it is the offset at which the pointer itself lands:
    // 12 + 19 + 10 = 41, giving 0xC029. The top two bits mark a compression pointer and the other
    // 14 hold the offset.
    loop += be16(0xC000 | loop.size());
    // 70 one-letter labels give only 140 characters of text, below the 255-byte cut, so length
    // cannot be what empties this name. The literal below is split because "\x01a" would be read
    // as the single byte 0x1A.
    Bytes manyLabels;
    for (int i = 0; i < 70; ++i)
        manyLabels += "\x01" "a";
    struct Case {
        const char* what;
        Bytes message;
        std::string ipv4, ipv6, name, instance;
        unsigned port;
    };
    // Rows that expect all fields empty show that a bad record leaves nothing behind, while
    // "records before an overrun count" shows that what was read earlier stays: its PTR still
    // gives the instance. Lengths are strict for addresses (an A record needs exactly 4 bytes) but
    // forgiving for TXT, where a length byte of 200 over 10 bytes yields those 10. The SRV port
    // sits in data bytes 4 and 5, so 4 bytes of data hold none. The last row points to offset
    // 16383 in a 43-byte message.
    const Case cases[] = {
        {"one complete server", header(4) + join(good), "10.77.0.2", "", "MyHub", "MyHub." + kPlain, 7575},
        {"question skipped first", header(4, 0, 0, 1) + dnsName(kPlain) + be16(12) + be16(1) + join(good), "10.77.0.2",
         "", "MyHub", "MyHub." + kPlain, 7575},
        {"records spread over the sections", header(1, 1, 2) + join(good), "10.77.0.2", "", "MyHub",
         "MyHub." + kPlain, 7575},
        {"overrun stops the sections", overrun, "", "", "", "", 0},
        {"records before an overrun count", header(2, 0, 4) + good[0] + rr(dnsName(kPlain), 16, "x", 999)
                                                 + join(server("Hidden", 7581)),
         "", "", "", "MyHub." + kPlain, 0},
        {"pointer loop", loop, "", "", "", "", 0},
        {"70 labels", header(1) + rr(dnsName(kPlain), 12, manyLabels + '\0'), "", "", "", "", 0},
        {"TXT of 50 bytes is cut to 36", header(1) + rr(dnsName("a.local."), 16, char(50) + std::string(50, 'N')), "",
         "", std::string(36, 'N'), "", 0},
        {"TXT claiming more than its data", header(1) + rr(dnsName("a.local."), 16, char(200) + std::string(10, 'T')),
         "", "", std::string(10, 'T'), "", 0},
        {"short SRV gives no port", header(1) + rr(dnsName("a.local."), 33, be16(0) + be16(0)), "", "", "", "", 0},
        {"A of 5 bytes ignored", header(1) + rr(dnsName("h.local."), 1, ipv4("1.2.3.4") + "x"), "", "", "", "", 0},
        {"AAAA", header(1) + rr(dnsName("h.local."), 28, ipv6("fe80::2")), "", "fe80::2", "", "", 0},
        {"last record of a kind wins", header(2) + rr(dnsName("h."), 1, ipv4("1.1.1.1")) + rr(dnsName("h."), 1, ipv4("2.2.2.2")),
         "2.2.2.2", "", "", "", 0},
        {"header only", header(3), "", "", "", "", 0},
        {"cut header", header(3).substr(0, 11), "", "", "", "", 0},
        {"cut in a record's fixed part", header(1) + dnsName(kPlain) + Bytes {0, 12, 0}, "", "", "", "", 0},
        {"pointer past the end", header(1) + rr(dnsName(kPlain), 12, be16(0xC000 | 0x3fff)), "", "", "", "", 0},
    };
    // All five fields are compared in every case, so a value leaking into an unrelated field fails
    // too. EXPECT lets the remaining cases run after a mismatch.
    for (const auto& c : cases) {
        const DnsServerRecord r = parse(c.message);
        EXPECT_EQ(r.ipv4, c.ipv4) << c.what;
        EXPECT_EQ(r.ipv6, c.ipv6) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.instance, c.instance) << c.what;
        EXPECT_EQ(r.port, c.port) << c.what;
    }
}

TEST(DnsRecordParser, NamesAreBounded)
{
    // 16 pointers in a chain are followed, the 17th is not.
    auto chain = [](int pointers) {
        // The real name sits right after the header at offset 12 and takes 11 bytes. The first
        // pointer is therefore at 23 and leads to 12, the second at 25 leads to 23, and so on. The
        // pair returns the message and the offset of the last pointer, where reading must start to
        // walk the whole chain.
        Bytes m = header(0) + dnsName("end.local.");
        size_t target = 12;
        for (int i = 0; i < pointers; ++i) {
            const size_t at = m.size();
            m += be16(0xC000 | target);
            target = at;
        }
        return std::make_pair(m, target);
    };
    std::string out;
    auto [ok16, at16] = chain(16);
    EXPECT_TRUE(dns::readDnsName(reinterpret_cast<const uint8_t*>(ok16.data()), ok16.size(), at16, out));
    EXPECT_EQ(out, "end.local.");
    auto [bad17, at17] = chain(17);
    EXPECT_FALSE(dns::readDnsName(reinterpret_cast<const uint8_t*>(bad17.data()), bad17.size(), at17, out));
    // out still held "end.local." from the successful read, so this also checks that a failed read
    // clears it.
    EXPECT_EQ(out, "");
    // A long name is cut to 255 bytes.
    Bytes longName;
    // Five labels of 63 letters, each with its dot, would make 320 characters of text. Unlike too
    // many labels or pointers, too much text is not an error: the read succeeds with a shortened
    // name.
    for (int i = 0; i < 5; ++i)
        longName += char(63) + std::string(63, 'a' + i);
    longName += '\0';
    EXPECT_TRUE(dns::readDnsName(reinterpret_cast<const uint8_t*>(longName.data()), longName.size(), 0, out));
    EXPECT_EQ(out.size(), dns::kMaxNameText);
}

TEST(DnsRecordParser, ChosenServer)
{
    struct Case {
        const char* what;
        std::string ipv4, ipv6, instance;
        unsigned port;
        bool preferV6;
        bool found;
        const char* host;
        bool tls;
    };
    // This text also ends with the whole of kPlain, since "_ssl" merely precedes "_qxusb". The
    // plain search therefore accepts it, and TLS has to be reported from the instance name.
    const std::string tlsType = "MyHub._ssl_qxusb._tcp.local.";
    // A server needs both a port and an address to be found. A link-local IPv6 address is used
    // only when there is no IPv4 one, even if IPv6 is preferred, and then gets the interface name
    // as its scope ("fe80::2%veth0"), because such an address means nothing without its link. A
    // global IPv6 address is returned without a scope.
    const Case cases[] = {
        {"plain", "10.0.0.2", "", "MyHub." + kPlain, 7575, false, true, "10.0.0.2", false},
        {"no port", "10.0.0.2", "", "MyHub." + kPlain, 0, false, false, "", false},
        {"no address", "", "", "MyHub." + kPlain, 7575, false, false, "", false},
        {"other type", "10.0.0.2", "", "MyHub._http._tcp.local.", 80, false, false, "", false},
        {"SSL in the name", "10.0.0.2", "", "SSLHub." + kPlain, 7574, false, true, "10.0.0.2", true},
        {"TLS service type", "10.0.0.2", "", tlsType, 7574, false, true, "10.0.0.2", true},
        {"TLS service type, any case", "10.0.0.2", "", "MyHub._SSL_QXUSB._TCP.LOCAL.", 7574, false, false, "", false},
        {"IPv6 preferred", "10.0.0.2", "2001:db8::2", "MyHub." + kPlain, 7575, true, true, "2001:db8::2", false},
        {"IPv6 not preferred", "10.0.0.2", "2001:db8::2", "MyHub." + kPlain, 7575, false, true, "10.0.0.2", false},
        {"link-local AAAA loses to A", "10.0.0.2", "fe80::2", "MyHub." + kPlain, 7575, true, true, "10.0.0.2", false},
        {"link-local AAAA alone is scoped", "", "fe80::2", "MyHub." + kPlain, 7575, true, true, "fe80::2%veth0", false},
        {"link-local AAAA alone without -p", "", "FE80::2", "MyHub." + kPlain, 7575, false, true, "FE80::2%veth0", false},
    };
    for (const auto& c : cases) {
        DnsServerRecord r;
        r.ipv4 = c.ipv4;
        r.ipv6 = c.ipv6;
        r.instance = c.instance;
        r.port = static_cast<uint16_t>(c.port);
        wxString host;
        bool tls = false;
        const bool found = LiteLookupService::chooseServer(r, kPlain, c.preferV6, "veth0", host, tls);
        EXPECT_EQ(found, c.found) << c.what;
        // Host and TLS are checked only for a found server; what a refusal leaves in them is not
        // part of this test.
        if (found) {
            EXPECT_EQ(host.utf8_string(), c.host) << c.what;
            EXPECT_EQ(tls, c.tls) << c.what;
        }
    }
    // The TLS search sees its own instances (the query name differs).
    DnsServerRecord r;
    r.ipv4 = "10.0.0.2";
    r.port = 7574;
    r.instance = "MyHub._SSL_QXUSB._TCP.LOCAL.";
    wxString host;
    bool tls = false;
    EXPECT_FALSE(LiteLookupService::chooseServer(r, "_ssl_qxusb._tcp.local.", false, "", host, tls));
    // Address, port and query stay as they were, so the different result comes from the spelling
    // of the instance alone.
    r.instance = tlsType;
    EXPECT_TRUE(LiteLookupService::chooseServer(r, "_ssl_qxusb._tcp.local.", false, "", host, tls));
    EXPECT_TRUE(tls);
}

namespace {
// How many sockets of this machine are in the mDNS group on the loopback interface, from
// the kernel's own list.
int mdnsGroupUsersOnLoopback()
{
    std::ifstream list("/proc/net/igmp");
    std::string line;
    bool loopback = false;
    while (std::getline(list, line)) {
        // The list has an unindented line per interface, followed by tab-indented lines for its
        // groups, so the interface has to be remembered from line to line. The character after
        // "lo" is matched too, which keeps out longer names that start the same way.
        if (!line.empty() && line[0] != '\t') {
            loopback = line.find("\tlo ") != std::string::npos || line.find("\tlo:") != std::string::npos;
            continue;
        }
        std::istringstream fields(line);
        std::string group;
        int users = 0;
        if (loopback && fields >> group >> users && group == "FB0000E0")
            return users;
    }
    // Zero stands both for a group without members and for a list that could not be opened, which
    // is why the test checks for the file first.
    return 0;
}
}

// A query socket joins the group only where it can hear it (the mDNS port): each join and
// leave reprograms the interface's multicast filter, which stalled a virtual machine's
// whole network, the USB path included, at the start and end of every search.
TEST(DnsRecordParser, QuerySocketJoinsTheGroupOnlyOnTheMdnsPort)
{
    if (!std::ifstream("/proc/net/igmp"))
        GTEST_SKIP() << "no /proc/net/igmp";
    in_addr loopback {};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const struct {
        bool multicastResponse;
        int joins;
        uint16_t port;  // 0: any
    } cases[] = {{false, 0, 0}, {true, 1, 5353}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multicastResponse);
        // Other programs may already be in the group, so only the change against this count is
        // compared. It is taken afresh for each case and relies on nobody else joining or leaving
        // on loopback meanwhile.
        const int before = mdnsGroupUsersOnLoopback();
        const int fd = LiteLookupService::openQuerySocket(loopback, c.multicastResponse);
        if (fd < 0 && c.multicastResponse)
            continue;  // the mDNS port is held here without address sharing
        // A socket on any free port has no excuse to fail, so only the fixed-port case may be
        // passed over above.
        ASSERT_GE(fd, 0);
        sockaddr_in bound {};
        socklen_t size = sizeof(bound);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        // With no fixed port expected, a non-zero number shows that the socket really is bound to
        // one the system picked.
        if (c.port)
            EXPECT_EQ(ntohs(bound.sin_port), c.port);
        else
            EXPECT_NE(bound.sin_port, 0);
        EXPECT_EQ(mdnsGroupUsersOnLoopback() - before, c.joins);
        ::close(fd);
        // Membership belongs to the socket, so closing it must bring the count back without an
        // explicit leave.
        EXPECT_EQ(mdnsGroupUsersOnLoopback(), before);
    }
}
