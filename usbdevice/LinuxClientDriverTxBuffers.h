#pragma once
// The transmit side's working buffers, used by whoever holds the transmit side: the
// transmit thread, or a caller of driverTxPut that writes a reply itself.
#include <sys/uio.h>

#include <memory>
#include <vector>

#include "usbdevice/LinuxClientDriver.h"

struct LinuxClientDriver::TxBuffers {
    // Replies of one device taken from the queue together leave in one call: the headers
    // live here, the data stay in their messages until written.
    static constexpr int kMaxGather = 32;
    uint8_t gatherHeaders[kMaxGather][usbip::kRecordSize];
    iovec gatherParts[2 * kMaxGather];
    Message gatherMessages[kMaxGather];
    int gatherCount = 0;
    int gatherPartCount = 0;
    // Part of the gathered record already went out: the rest is finished, not begun anew.
    bool gatherBegun = false;
    std::shared_ptr<AttachedDevice> gatherDevice;

    PendingUrb urb;                    // the record being answered (buffers reused)
    std::vector<iovec> parts;          // gathered parts of one reply
    std::vector<uint8_t> isoOut;       // packet descriptors for the kernel
    std::vector<uint8_t> packed;       // in data, when too many pieces for one call
    std::vector<TxEntry> batch;
    uint8_t header[usbip::kRecordSize];
};
