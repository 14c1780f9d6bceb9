#pragma once
// Reading multicast DNS answers: what one received message says about one server. Every
// read is bounded by the message: names by their label, pointer and length limits, records
// by their data length; a record whose data runs past the message ends its section.

#include <cstddef>
#include <cstdint>
#include <string>

// What one message says; the last record of each kind wins.
struct DnsServerRecord {
    std::string ipv4;      // numeric text of the last A record
    std::string ipv6;      // numeric text of the last AAAA record
    uint16_t port = 0;     // of the last SRV record
    std::string name;      // first string of the last TXT record, at most 36 bytes
    std::string instance;  // target of the last PTR record, "label.label." form

    void clear() { *this = DnsServerRecord(); }
};

namespace dns {
constexpr size_t kMaxNameText = 255;  // a read name is cut to this many bytes
constexpr int kMaxLabels = 64;
constexpr int kMaxPointers = 16;
constexpr size_t kMaxTxtName = 36;

// The name at offset, labels joined by "." with one after the last; false (and out empty)
// when any bound is violated.
bool readDnsName(const uint8_t* message, size_t length, size_t offset, std::string& out);
// Moves pos past the name there; false (pos unchanged) when it cannot.
bool skipDnsName(const uint8_t* message, size_t length, size_t& pos);
// Parses count records from pos into record; the number handed over. Stops at the first
// record that cannot be read whole.
unsigned parseDnsRecords(const uint8_t* message, size_t length, size_t& pos, unsigned count, DnsServerRecord& record);
// One record's data (lying within the message) into record.
void handleDnsRecord(const uint8_t* message, size_t length, uint16_t type, size_t dataOffset, size_t dataLength,
                     DnsServerRecord& record);
// A whole message (questions skipped, then answers, authority and additional records as
// long as each section was complete) into record, which is cleared first.
void parseDnsMessage(const uint8_t* message, size_t length, DnsServerRecord& record);
// The query for "<serviceType>.local." PTR; empty when the type is too long.
std::string buildQuery(const std::string& serviceType, bool multicastResponse);
}
