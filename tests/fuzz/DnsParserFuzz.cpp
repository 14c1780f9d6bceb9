// Multicast DNS answers under hostile input: the bytes are one received datagram, copied
// into a block of exactly their size so that any read past it is caught (ASan). What comes
// out must keep its bounds, and the server choice must not depend on bytes beyond them.
// Built as a libFuzzer target (QX_FUZZ, clang) and as the corpus runner.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <wx/string.h>

#include "serverlink/DnsRecordParser.h"
#include "serverlink/LiteLookupService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> message(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(message.get(), data, size);
    DnsServerRecord record;
    dns::parseDnsMessage(message.get(), size, record);
    if (record.name.size() > dns::kMaxTxtName || record.instance.size() > dns::kMaxNameText)
        std::abort();
    for (bool v6 : {false, true}) {
        wxString host;
        bool tls = false;
        if (LiteLookupService::chooseServer(record, "_qxusb._tcp.local.", v6, "veth0", host, tls)
            && (host.empty() || record.port == 0))
            std::abort();
    }
    // Every offset as the start of a name.
    std::string name;
    for (size_t offset = 0; offset < size && offset < 512; ++offset) {
        if (dns::readDnsName(message.get(), size, offset, name) && name.size() > dns::kMaxNameText)
            std::abort();
        size_t pos = offset;
        if (dns::skipDnsName(message.get(), size, pos) && pos > size)
            std::abort();
    }
    return 0;
}
