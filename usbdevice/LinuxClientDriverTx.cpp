// The reply path: one transmit thread takes the driver's queue in order, attaching and
// detaching devices and turning the servers' USB replies into RET_SUBMIT for the kernel.
#include <limits.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "core/ThreadName.h"
#include "usbdevice/LinuxClientDriver.h"
#include "usbdevice/LinuxClientDriverTxBuffers.h"

using namespace usbip;

namespace {

inline int32_t get32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline int32_t clampLength(int64_t v, int64_t max)
{
    if (v < 0)
        return 0;
    return int32_t(v > max ? max : v);
}

}  // namespace


void LinuxClientDriver::driverTxThreadRoutine()
{
    nameThisThread("qx-drv-tx");
    TxBuffers& buf = *txBuffers;
    // Puts back what follows the end of the thread, for the destructor to free.
    auto keepRest = [&](size_t from) {
        std::lock_guard<std::mutex> lock(txQueueLock);
        txQueue.insert(txQueue.begin(), buf.batch.begin() + long(from), buf.batch.end());
        buf.batch.clear();
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(txQueueLock);
            if ((txQueue.empty() && !txLeftover) || txInline()) {
                txSleeping = true;
                // Nothing to do and nobody writing: a caller may take the side without the lock.
                uint8_t free = 0;
                if (txQueue.empty() && !txLeftover)
                    txInlineState.compare_exchange_strong(free, kTxIdle, std::memory_order_release,
                                                          std::memory_order_relaxed);
                // A caller writing a reply itself came before whatever is queued now.
                txQueueNotEmpty.wait(lock, [&] { return (!txQueue.empty() || txLeftover) && !txInline(); });
                txSleeping = false;
            }
            // A reply that a caller could not write at once is still gathered in buf: it
            // leaves first, with the batch's replies or at the batch's end.
            txLeftover = false;
            // Everything queued so far in one go: fewer lock round trips under load.
            buf.batch.swap(txQueue);
        }
        for (size_t i = 0; i < buf.batch.size(); ++i) {
            TxEntry entry = buf.batch[i];
            if (!entry.message) {
                flushReplies(buf);
                keepRest(i + 1);
                return;
            }
            Message msg = Message::adopt(entry.message);
            if (msg.type() == MSG_DRIVER_QUIT || msg.type() == MSG_DRIVER_CONNECTION_CLOSED
                || msg.type() == MSG_BIND_ACK || msg.type() == MSG_UNBIND_ACK) {
                flushReplies(buf);
                // Devices come and go only here: the one looked up last may be gone, or
                // its key given to a new device.
                buf.forgetDevice();
            }
            if (traceMessages.load(std::memory_order_relaxed))
                wxLogMessage("u->d:%02d %02d", int(msg.type()), int(msg.header().address));
            switch (msg.type()) {
            case MSG_DRIVER_QUIT:
                keepRest(i + 1);
                return;
            case MSG_DRIVER_CONNECTION_CLOSED: {
                uint16_t connectionId = uint16_t(msg.header().address);
                // A device attached after the closed event was looked at (its bind
                // acknowledgement was queued before) would otherwise stay attached with an
                // id that is about to be given to another device.
                std::vector<std::shared_ptr<AttachedDevice>> leftovers;
                {
                    std::lock_guard<std::mutex> lock(attachedDevicesLock);
                    for (auto it = attachedDevices.begin(); it != attachedDevices.end();) {
                        if (it->second->connectionId == connectionId) {
                            leftovers.push_back(it->second);
                            if (devicesById[it->second->deviceId] == it->second)
                                devicesById[it->second->deviceId] = nullptr;
                            it = attachedDevices.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                // Counted as gone and its ids freed before the detach: once vhci_hcd shows
                // the port free, the driver's own state says so too. Ids are handed out
                // only on this thread, so none is reused before the detach is done.
                freeConnectionIds(connectionId);
                for (auto& d : leftovers) {
                    {
                        std::lock_guard<std::mutex> lock(attachedPortsLock);
                        attachedPorts.erase(d->key);
                    }
                    detachDevice(d);
                }
                break;
            }
            case MSG_BIND_ACK:
                handleDeviceBindAckMsg(msg, entry.connectionId);
                break;
            case MSG_UNBIND_ACK:
                handleDeviceUnbindAckMsg(msg, entry.connectionId);
                break;
            default:
                translateToUSBIP(msg, msg, entry.connectionId, buf);
                break;
            }
        }
        flushReplies(buf);
        buf.batch.clear();
    }
}

bool LinuxClientDriver::writesItself(uint8_t type)
{
    // The common replies, which only translate and write one record. Attaching and
    // detaching take long (the vhci_hcd write, waiting for the accept), and the rarer
    // replies write on their own: they stay on the transmit thread.
    return type == MSG_BULK_TRANSFER_ACK || type == MSG_CTRL_TRANSFER_ACK;
}

bool LinuxClientDriver::writeReplyInline(MessageView msg, Message& owned, uint16_t connectionId, bool more)
{
    // Holding the inline side, this thread is the transmit side: nothing queued is older, and
    // the transmit thread waits until it is done, so replies keep their order.
    TxBuffers& buf = *txBuffers;
    if (buf.gatherCount
        && (buf.gatherDevice->key != deviceKey(connectionId, msg.header().address)
            || buf.gatherCount == TxBuffers::kMaxGather)
        && !flushReplies(buf, false)) {
        // The kernel end does not take the gathered ones now: they and this reply are left
        // to the transmit thread, which may wait for it.
        endInlineWrite();
        return false;
    }
    if (traceMessages.load(std::memory_order_relaxed))
        wxLogMessage("u->d:%02d %02d", int(msg.type()), int(msg.header().address));
    translateToUSBIP(msg, owned, connectionId, buf);
    if (!more)
        endInlineWrite();
    return true;
}

void LinuxClientDriver::endInlineWrite()
{
    // Never blocks the caller (a connection's thread) on a kernel end that does not read:
    // replies the socket cannot take at once are left to the transmit thread.
    TxBuffers& buf = *txBuffers;
    bool written = flushReplies(buf, false);
    // What is left for the transmit thread must not point into bytes only lent for the run.
    if (!written && !keepLentReplies(buf))
        written = flushReplies(buf, true);  // no memory for copies: written before the run ends
    countInlineQueued(buf);  // replies dropped on the way were taken all the same
    txInlineOwner.store(std::thread::id(), std::memory_order_relaxed);
    // All written and nothing queued meanwhile: the transmit thread (asleep: the side is
    // only taken while it sleeps) has nothing to be woken for, and the side goes back to it
    // idle with one exchange. Nothing of the driver is touched after it: the transmit thread
    // may end (and stop() return) as soon as the side is free.
    uint8_t held = kTxInline;
    if (written
        && txInlineState.compare_exchange_strong(held, kTxIdle, std::memory_order_release,
                                                 std::memory_order_relaxed))
        return;
    // Woken under the lock, for the same reason.
    std::lock_guard<std::mutex> lock(txQueueLock);
    txLeftover = !written;
    txInlineState.store(!txLeftover && txQueue.empty() && txSleeping.load() ? kTxIdle : 0,
                        std::memory_order_release);
    if ((txLeftover || !txQueue.empty()) && txSleeping.load())
        txQueueNotEmpty.notify_one();
}

void LinuxClientDriver::writeReply(AttachedDevice& device, iovec* parts, int count, const char* what)
{
    int err = device.socket->writeRecord(parts, count);
    if (err == 0) {
        addHeld(stats_.repliesWritten, 1);
        return;
    }
    addHeld(stats_.repliesDropped, 1);
    // EBADF, EPIPE and ECONNRESET: the device was detached and its socket closed meanwhile.
    if (err != EBADF && err != EPIPE && err != ECONNRESET)
        wxLogError(what, (unsigned long)err, std::strerror(err));
}

void LinuxClientDriver::countInlineQueued(TxBuffers& buf)
{
    if (buf.inlineQueued) {
        addHeld(stats_.repliesTakenInline, buf.inlineQueued);
        buf.inlineQueued = 0;
    }
}

bool LinuxClientDriver::flushReplies(TxBuffers& buf, bool mayBlock)
{
    if (!buf.gatherCount)
        return true;
    // Counted as handed over before the kernel can see them answered.
    countInlineQueued(buf);
    DeviceSocket& socket = *buf.gatherDevice->socket;
    int err;
    if (mayBlock) {
        err = buf.gatherBegun ? socket.finishRecord(buf.gatherParts, buf.gatherPartCount)
                              : socket.writeRecord(buf.gatherParts, buf.gatherPartCount);
        buf.gatherBegun = false;
    } else {
        iovec* rest = buf.gatherParts;
        int count = buf.gatherPartCount;
        const size_t firstLength = rest->iov_len;
        err = socket.tryWriteRecord(rest, count);
        if (err == EAGAIN) {
            // What is left stays gathered, at the front: replies gathered later follow it.
            buf.gatherBegun = buf.gatherBegun || rest != buf.gatherParts || rest->iov_len != firstLength;
            std::memmove(buf.gatherParts, rest, size_t(count) * sizeof(iovec));
            buf.gatherPartCount = count;
            return false;
        }
    }
    if (err == 0) {
        addHeld(stats_.repliesWritten, uint64_t(buf.gatherCount));
    } else {
        addHeld(stats_.repliesDropped, uint64_t(buf.gatherCount));
        // EBADF, EPIPE and ECONNRESET: the device was detached and its socket closed meanwhile.
        if (err != EBADF && err != EPIPE && err != ECONNRESET)
            wxLogError("Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", (unsigned long)err, std::strerror(err));
    }
    for (int i = 0; i < buf.gatherCount; ++i) {
        buf.gatherMessages[i].reset();
        buf.gatherLent[i] = MessageView();
    }
    buf.gatherCount = 0;
    buf.gatherPartCount = 0;
    return true;
}

bool LinuxClientDriver::keepLentReplies(TxBuffers& buf)
{
    for (int i = 0; i < buf.gatherCount; ++i) {
        const MessageView lent = buf.gatherLent[i];
        if (!lent)
            continue;
        Message copy = Message::copyOf(lent.data(), lent.size());
        if (!copy)
            return false;
        // The parts still to write that lie in the lent bytes (a data part, or what is left
        // of it after a partial write) move to the same place in the copy.
        const uint8_t* begin = lent.data();
        const uint8_t* end = begin + lent.size();
        for (int p = 0; p < buf.gatherPartCount; ++p) {
            auto* base = static_cast<uint8_t*>(buf.gatherParts[p].iov_base);
            if (base >= begin && base < end)
                buf.gatherParts[p].iov_base = copy.data() + (base - begin);
        }
        buf.gatherMessages[i] = std::move(copy);
        buf.gatherLent[i] = MessageView();
    }
    return true;
}

void LinuxClientDriver::translateToUSBIP(MessageView msg, Message& owned, uint16_t connectionId, TxBuffers& buf)
{
    const uint32_t seqnum = msg.header().sequenceNumber;
    const uint64_t key = deviceKey(connectionId, msg.header().address);
    // Replies come in runs for one device: it is looked up again only when the key changes.
    if (!buf.lastDevice || buf.lastDevice->key != key)
        buf.lastDevice = deviceByKey(key);
    AttachedDevice* const device = buf.lastDevice.get();
    if (!device) {
        addHeld(stats_.repliesDropped, 1);
        return;
    }
    {
        // Looked up per device: two devices may well use the same sequence numbers.
        std::lock_guard<std::mutex> lock(device->lock);
        if (!device->pending.take(seqnum, buf.urb)) {
            // Cancelled by the kernel, an unlink acknowledgement, or never asked.
            addHeld(stats_.repliesDropped, 1);
            return;
        }
    }
    // A reply of the other kind (isochronous for a bulk or control request, or the reverse)
    // is answered by the request's kind: an error, with the packets the kernel expects.
    const bool isoReply = msg.type() == MSG_ISO_TRANSFER_ACK || msg.type() == MSG_ISO_TRANSFER_ACK_PACKED;
    const bool knownReply = isoReply || msg.type() == MSG_CTRL_TRANSFER_ACK || msg.type() == MSG_BULK_TRANSFER_ACK
                            || msg.type() == MSG_CLEAR_HALT_ACK;
    const bool isoRequest = buf.urb.requestType == MSG_ISO_TRANSFER;
    if (knownReply && buf.urb.requestType != 0 && isoReply != isoRequest) {
        wxLogError("Reply type %u does not fit the %s request it answers (device %u)", unsigned(msg.type()),
                   isoRequest ? "isochronous" : "non-isochronous", unsigned(msg.header().address));
        if (buf.gatherCount)
            flushReplies(buf);
        if (isoRequest)
            translateIsoAckToUSBIP(msg, *device, buf.urb, buf, true);
        else
            answerLocally(*device->socket, buf.urb.header, kEProto);
        return;
    }
    const bool gathers = msg.type() == MSG_CTRL_TRANSFER_ACK || msg.type() == MSG_BULK_TRANSFER_ACK;
    if (buf.gatherCount
        && (!gathers || buf.gatherDevice.get() != device || buf.gatherCount == TxBuffers::kMaxGather))
        flushReplies(buf);
    switch (msg.type()) {
    case MSG_CTRL_TRANSFER_ACK:
    case MSG_BULK_TRANSFER_ACK:
        if (buf.gatherDevice.get() != device)
            buf.gatherDevice = buf.lastDevice;
        translateBulkIntCtlAckToUSBIP(msg, *device, buf.urb, buf);
        // The data are written from the message: it stays until the flush (lent bytes
        // until the run ends, when whatever is still unwritten is copied).
        if (owned)
            buf.gatherMessages[buf.gatherCount - 1] = std::move(owned);
        else
            buf.gatherLent[buf.gatherCount - 1] = msg;
        break;
    case MSG_CLEAR_HALT_ACK:
        translateClearHaltAckToUSBIP(msg, *device, buf.urb);
        break;
    case MSG_ISO_TRANSFER_ACK:
    case MSG_ISO_TRANSFER_ACK_PACKED:
        translateIsoAckToUSBIP(msg, *device, buf.urb, buf);
        break;
    default: {
        wxLogError("Unexpected msg->type %u response to usbip request", unsigned(msg.type()));
        // The record is gone with it; the kernel hears so instead of waiting for ever.
        answerLocally(*device->socket, buf.urb.header, kEProto);
        break;
    }
    }
}

bool LinuxClientDriver::translateBulkIntCtlAckToUSBIP(MessageView msg, AttachedDevice& device,
                                                      const PendingUrb& urb, TxBuffers& buf)
{
    const Request& req = urb.header;
    Reply reply;
    reply.command = RET_SUBMIT;
    reply.seqnum = req.seqnum;
    reply.devid = req.devid;
    reply.direction = req.direction;
    reply.ep = req.ep;
    const uint8_t* data = nullptr;
    int64_t present = 0;
    int64_t actual = 0;
    const uint32_t size = msg.size();
    if (msg.type() == MSG_BULK_TRANSFER_ACK) {
        if (size < 37) {
            reply.status = kEProto;
        } else {
            int32_t result = get32(msg.data() + 33);
            if (result >= 0)
                actual = result;
            else
                reply.status = result;
            data = msg.data() + 37;
            present = int64_t(size) - 37;
        }
    } else {
        if (size < 49) {
            reply.status = kEProto;
        } else {
            reply.status = get32(msg.data() + 41);
            actual = get32(msg.data() + 45);
            data = msg.data() + 49;
            present = int64_t(size) - 49;
            const uint8_t* s = req.setup;
            if (reply.status == 0 && s[0] == 0x00 && s[1] == 0x09 && s[4] == 0 && s[5] == 0 && s[6] == 0 && s[7] == 0) {
                std::lock_guard<std::mutex> lock(device.lock);
                device.currentConfiguration = req.wValue();
                // Endpoints may have other types in the new configuration.
                device.clearEndpointTypes();
            }
        }
    }
    // Never more than was asked for, and never more than the reply carries.
    int64_t limit = req.transferBufferLength;
    if (req.direction == kDirIn && present < limit)
        limit = present;
    reply.actualLength = clampLength(actual, limit);
    (void)device;
    uint8_t* header = buf.gatherHeaders[buf.gatherCount++];
    encodeReply(reply, header);
    buf.gatherParts[buf.gatherPartCount++] = {header, kRecordSize};
    if (req.direction == kDirIn && reply.actualLength > 0)
        buf.gatherParts[buf.gatherPartCount++] = {const_cast<uint8_t*>(data), size_t(reply.actualLength)};
    return true;
}

bool LinuxClientDriver::translateClearHaltAckToUSBIP(MessageView msg, AttachedDevice& device, const PendingUrb& urb)
{
    Reply reply;
    reply.command = RET_SUBMIT;
    reply.seqnum = urb.header.seqnum;
    reply.devid = urb.header.devid;
    reply.direction = urb.header.direction;
    reply.ep = urb.header.ep;
    reply.status = msg.size() >= 37 ? get32(msg.data() + 33) : kEProto;
    uint8_t out[kRecordSize];
    encodeReply(reply, out);
    iovec part {out, kRecordSize};
    writeReply(device, &part, 1, "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)");
    return true;
}

bool LinuxClientDriver::translateIsoAckToUSBIP(MessageView msg, AttachedDevice& device, const PendingUrb& urb,
                                               TxBuffers& buf, bool failed)
{
    const Request& req = urb.header;
    const uint32_t n = uint32_t(urb.iso.size());
    const uint32_t size = msg.size();
    const bool packed = msg.type() == MSG_ISO_TRANSFER_ACK_PACKED;
    Reply reply;
    reply.command = RET_SUBMIT;
    reply.seqnum = req.seqnum;
    reply.devid = req.devid;
    reply.direction = req.direction;
    reply.ep = req.ep;
    reply.numberOfPackets = int32_t(n);

    buf.isoOut.resize(size_t(n) * kIsoDescriptorSize);
    buf.parts.clear();
    buf.parts.push_back({buf.header, kRecordSize});

    const uint64_t entries = 45 + uint64_t(n) * 12;
    bool consistent = !failed && size >= entries;
    int32_t result = consistent ? get32(msg.data() + 33) : kEProto;
    if (consistent) {
        reply.errorCount = get32(msg.data() + 37);
        reply.startFrame = get32(msg.data() + 41);
    }
    // Works out each packet's piece of in data. The kernel wants the received bytes packed
    // end to end; in the unpacked reply each packet's bytes start at its slot, the packet
    // lengths summed before it.
    const uint8_t* dataArea = msg.data() + (consistent ? entries : 0);
    const uint64_t dataSize = consistent ? size - entries : 0;
    uint64_t slot = 0;
    uint64_t packedPos = 0;
    int64_t total = 0;
    for (uint32_t i = 0; consistent && i < n; ++i) {
        const uint8_t* e = msg.data() + 45 + size_t(i) * 12;
        uint32_t replyLength = uint32_t(get32(e));
        int32_t actual = get32(e + 4);
        if (actual < 0 || uint32_t(actual) > urb.iso[i].length) {
            consistent = false;
            break;
        }
        uint64_t start = packed ? packedPos : slot;
        if (req.direction == kDirIn && result >= 0 && start + uint64_t(actual) > dataSize) {
            consistent = false;
            break;
        }
        if (req.direction == kDirIn && result >= 0 && actual > 0)
            buf.parts.push_back({const_cast<uint8_t*>(dataArea + start), size_t(actual)});
        slot += replyLength;
        packedPos += uint64_t(actual);
        total += actual;
    }
    if (!consistent) {
        result = kEProto;
        buf.parts.resize(1);
    }
    reply.status = result < 0 ? result : 0;
    reply.actualLength = result < 0 ? 0 : int32_t(total);
    if (req.direction == kDirOut)
        buf.parts.resize(1);
    for (uint32_t i = 0; i < n; ++i) {
        IsoDescriptor d;
        d.offset = urb.iso[i].offset;
        d.length = urb.iso[i].length;
        if (consistent) {
            const uint8_t* e = msg.data() + 45 + size_t(i) * 12;
            // A failed request gives back no data, so no packet may claim any.
            d.actualLength = result < 0 ? 0 : uint32_t(get32(e + 4));
            d.status = get32(e + 8);
        } else {
            d.status = kEProto;
        }
        encodeIso(d, buf.isoOut.data() + size_t(i) * kIsoDescriptorSize);
    }
    encodeReply(reply, buf.header);
    // One call for the whole record; too many pieces are packed into one buffer first.
    if (buf.parts.size() + 1 > size_t(IOV_MAX)) {
        buf.packed.clear();
        for (size_t i = 1; i < buf.parts.size(); ++i) {
            auto* p = static_cast<uint8_t*>(buf.parts[i].iov_base);
            buf.packed.insert(buf.packed.end(), p, p + buf.parts[i].iov_len);
        }
        buf.parts.resize(1);
        buf.parts.push_back({buf.packed.data(), buf.packed.size()});
    }
    if (n > 0)
        buf.parts.push_back({buf.isoOut.data(), buf.isoOut.size()});
    writeReply(device, buf.parts.data(), int(buf.parts.size()), "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)");
    return true;
}
