/*
 * Turns one raw DNS packet into a DnsServerRecord and builds the PTR question that asks for such
 * packets. parseDnsMessage checks the header, steps over the questions and sends the three record
 * sections through parseDnsRecords, which passes each owner name with skipDnsName and gives the
 * data to handleDnsRecord. One position runs through the whole message: a section's start is known
 * only when the section before it has been read to its end. The functions keep no state between
 * calls.
 */
#include "serverlink/DnsRecordParser.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33;
constexpr size_t kHeaderSize = 12;
// The query name is built in a buffer of this size.
constexpr size_t kQueryNameBuffer = 32;
}

namespace dns {

bool readDnsName(const uint8_t* message, size_t length, size_t offset, std::string& out)
{
    out.clear();
    size_t pos = offset;
    int labels = 0, pointers = 0;
    for (;;) {
        if (pos >= length) {
            out.clear();
            return false;
        }
        const uint8_t b = message[pos];
        // The low six bits and the next byte are an offset from the start of the message: C0 0C
        // gives 12, the first byte after the header. A pointer may lead back to itself, so the
        // count is what ends such a loop, at the 17th jump.
        if (b >= 0xC0) {
            if (pos + 1 >= length || ++pointers > kMaxPointers) {
                out.clear();
                return false;
            }
            const size_t target = size_t(b & 0x3F) << 8 | message[pos + 1];
            if (target >= length) {
                out.clear();
                return false;
            }
            pos = target;
            continue;
        }
        // The closing zero byte is counted as well, hence the + 1: 64 labels and their end still
        // pass.
        if (++labels > kMaxLabels + 1) {
            out.clear();
            return false;
        }
        if (b == 0)
            return true;
        if (pos + 1 + b > length) {
            out.clear();
            return false;
        }
        // Text beyond the limit is dropped, but the walk goes on, so the rest of the name is still
        // checked.
        for (size_t i = 0; i < b && out.size() < kMaxNameText; ++i)
            out.push_back(static_cast<char>(message[pos + 1 + i]));
        if (out.size() < kMaxNameText)
            out.push_back('.');
        pos += 1 + b;
    }
}

bool skipDnsName(const uint8_t* message, size_t length, size_t& pos)
{
    size_t p = pos;
    for (int labels = 0; labels <= kMaxLabels; ++labels) {
        if (p >= length)
            return false;
        const uint8_t b = message[p];
        // A pointer is the last part of a name where it stands, so it is stepped over and its
        // target is not looked at.
        if (b >= 0xC0) {
            if (p + 2 > length)
                return false;
            pos = p + 2;
            return true;
        }
        if (b == 0) {
            pos = p + 1;
            return true;
        }
        if (p + 1 + b > length)
            return false;
        p += 1 + b;
    }
    return false;
}

void handleDnsRecord(const uint8_t* message, size_t length, uint16_t type, size_t dataOffset, size_t dataLength,
                     DnsServerRecord& record)
{
    if (dataOffset > length || dataLength > length - dataOffset)
        return;
    const uint8_t* data = message + dataOffset;
    char text[INET6_ADDRSTRLEN] = {};
    switch (type) {
    case kTypeA:
        if (dataLength == 4 && ::inet_ntop(AF_INET, data, text, sizeof(text)))
            record.ipv4 = text;
        break;
    case kTypeAaaa:
        if (dataLength == 16 && ::inet_ntop(AF_INET6, data, text, sizeof(text)))
            record.ipv6 = text;
        break;
    case kTypePtr:
        // The whole message is passed, not just the data, because pointers in the name count from
        // the message's start.
        if (dataLength >= 2)
            readDnsName(message, length, dataOffset, record.instance);
        break;
    case kTypeSrv:
        // The port follows two 16-bit fields, priority and weight. A record too short for it sets
        // 0, which chooseServer takes as no server.
        record.port = dataLength >= 8 ? be16(data + 4) : 0;
        break;
    case kTypeTxt:
        // The first byte is the string's own length: 50 in a record with 21 data bytes gives
        // min(50, 20, 36) = 20 bytes.
        if (dataLength >= 1) {
            // The string's bytes are taken only as far as the record's data reaches.
            const size_t n = std::min({size_t(data[0]), dataLength - 1, kMaxTxtName});
            record.name.assign(reinterpret_cast<const char*>(data + 1), n);
        }
        break;
    default:
        break;
    }
}

unsigned parseDnsRecords(const uint8_t* message, size_t length, size_t& pos, unsigned count, DnsServerRecord& record)
{
    unsigned handed = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!skipDnsName(message, length, pos))
            break;
        // After the owner name come 10 fixed bytes: type (2), class (2), time to live (4) and data
        // length (2).
        if (pos > length || length - pos < 10)
            break;
        const uint16_t type = be16(message + pos);
        const size_t dataLength = be16(message + pos + 8);
        pos += 10;
        // Data running past the message ends the section: nothing after it can be trusted.
        if (dataLength > length - pos)
            break;
        handleDnsRecord(message, length, type, pos, dataLength, record);
        // Records of types that are ignored count too, so the result equals count exactly when the
        // section was read whole.
        ++handed;
        pos += dataLength;
    }
    return handed;
}

void parseDnsMessage(const uint8_t* message, size_t length, DnsServerRecord& record)
{
    record.clear();
    if (!message || length < kHeaderSize)
        return;
    const unsigned questions = be16(message + 4), answers = be16(message + 6), authority = be16(message + 8),
                   additional = be16(message + 10);
    size_t pos = kHeaderSize;
    for (unsigned i = 0; i < questions; ++i) {
        if (pos >= length || !skipDnsName(message, length, pos) || length - pos < 4)
            return;
        pos += 4;
    }
    // After an incomplete section pos is not at the start of the next one, so parsing ends; what
    // was already stored in record stays.
    if (parseDnsRecords(message, length, pos, answers, record) != answers)
        return;
    if (parseDnsRecords(message, length, pos, authority, record) != authority)
        return;
    parseDnsRecords(message, length, pos, additional, record);
}

std::string buildQuery(const std::string& serviceType, bool multicastResponse)
{
    const std::string name = serviceType + ".local.";
    // On the wire each dot becomes a length byte and a zero ends the name, so it takes size + 1
    // bytes: "_http._tcp.local." has 17 characters and needs 18. A service type may thus have at
    // most 24 characters.
    if (name.size() + 1 > kQueryNameBuffer)
        return std::string();
    // Header with id and flags 0 and a question count of 1 in bytes 4 and 5.
    std::string q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const size_t n = dot - start;
        if (n == 0 || n > 63)
            return std::string();
        q.push_back(static_cast<char>(n));
        q.append(name, start, n);
        start = dot + 1;
    }
    q.push_back(0);
    // Type 12 is PTR. The braces build the string from single bytes; a C string literal would end
    // at the leading zero.
    q += std::string {0, 12};
    // Class 1 is IN; in mDNS the top bit of a question's class asks for a unicast answer.
    q += multicastResponse ? std::string {0, 1} : std::string {char(0x80), 1};
    return q;
}
}
