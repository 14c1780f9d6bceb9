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
    // Or, for a reply lent by the caller for its run, its bytes (copied into gatherMessages
    // when the run ends with the reply still unwritten).
    MessageView gatherLent[kMaxGather];
    int gatherCount = 0;
    int gatherPartCount = 0;
    // Part of the gathered record already went out: the rest is finished, not begun anew.
    bool gatherBegun = false;
    // The device of the gathered replies; kept after they are written, as the device of
    // the next run is most often the same.
    std::shared_ptr<AttachedDevice> gatherDevice;
    // The device looked up last: held until a device is attached or detached (the
    // transmit side's own work, which forgets it).
    std::shared_ptr<AttachedDevice> lastDevice;
    void forgetDevice()
    {
        lastDevice.reset();
        if (!gatherCount)
            gatherDevice.reset();
    }
    // Replies the inline writer took in this run, counted once at its end.
    uint64_t inlineQueued = 0;

    PendingUrb urb;                    // the record being answered (buffers reused)
    std::vector<iovec> parts;          // gathered parts of one reply
    std::vector<uint8_t> isoOut;       // packet descriptors for the kernel
    std::vector<uint8_t> packed;       // in data, when too many pieces for one call
    std::vector<TxEntry> batch;
    uint8_t header[usbip::kRecordSize];
};
