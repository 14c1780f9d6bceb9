#pragma once
// The requests of one device that went to a server and await its answer, keyed by the
// kernel's sequence number. Open addressing in one array: once the table has grown to the
// device's queue depth, recording and taking a request allocate nothing.

#include <cstdint>
#include <utility>
#include <vector>

#include "usbdevice/UsbipProtocol.h"

struct PendingUrb {
    // The request as the kernel sent it (host order); its devid is the one the reply
    // carries back.
    usbip::Request header;
    // Isochronous requests: offset and length of each packet as the kernel sent them.
    std::vector<usbip::IsoDescriptor> iso;
    // The server message the request became (its reply must be of the same kind).
    uint8_t requestType = 0;
};

class PendingTable {
public:
    PendingTable() { slots_.resize(16); }

    size_t size() const { return count_; }

    // Room for a new request; the caller fills it. Replaces an entry of the same number.
    PendingUrb& insert(uint32_t seqnum)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        size_t i = find(seqnum);
        if (!slots_[i].used) {
            slots_[i].used = true;
            slots_[i].seqnum = seqnum;
            ++count_;
        }
        return slots_[i].urb;
    }

    // Moves the request out into `out` (whose buffers are reused); false when there is none.
    bool take(uint32_t seqnum, PendingUrb& out)
    {
        size_t i = find(seqnum);
        if (!slots_[i].used)
            return false;
        // Field by field: a whole swap moves the request three times, once per reply.
        PendingUrb& urb = slots_[i].urb;
        out.header = urb.header;
        out.requestType = urb.requestType;
        if (!urb.iso.empty() || !out.iso.empty())
            out.iso.swap(urb.iso);
        erase(i);
        return true;
    }

    bool contains(uint32_t seqnum) const { return slots_[find(seqnum)].used; }

    void clear()
    {
        for (auto& s : slots_)
            s.used = false;
        count_ = 0;
    }

private:
    struct Slot {
        bool used = false;
        uint32_t seqnum = 0;
        PendingUrb urb;
    };

    size_t mask() const { return slots_.size() - 1; }
    static size_t hash(uint32_t k) { return size_t(k * 2654435761u); }

    size_t find(uint32_t seqnum) const
    {
        size_t i = hash(seqnum) & mask();
        while (slots_[i].used && slots_[i].seqnum != seqnum)
            i = (i + 1) & mask();
        return i;
    }

    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    void erase(size_t i)
    {
        slots_[i].used = false;
        --count_;
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask();
            if (!slots_[j].used)
                return;
            size_t home = hash(slots_[j].seqnum) & mask();
            bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                std::swap(slots_[i], slots_[j]);
                slots_[j].used = false;
                i = j;
            }
        }
    }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(old.size() * 2);
        count_ = 0;
        for (auto& s : old) {
            if (!s.used)
                continue;
            size_t i = find(s.seqnum);
            slots_[i].used = true;
            slots_[i].seqnum = s.seqnum;
            std::swap(slots_[i].urb, s.urb);
            ++count_;
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};
