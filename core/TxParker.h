#pragma once
// A thread that can send a stream's bytes in the same system call as its own next wait
// (the driver's request reader: the requests it read go to the server, and it waits for
// the kernel's next ones, in one call).
//
// The stream's owner hands it frames to send and keeps its transmit side for itself until
// the parked thread reports the send's end; meanwhile anybody else who wants the transmit
// side kicks the parked thread so the send is ended as soon as it is done.

#include <sys/socket.h>

class ParkedSendOwner {
public:
    // The parked thread, once the send has ended: the bytes the socket took, or -errno.
    // Nothing of the parked send is touched after this.
    virtual void endParkedSend(long result) = 0;
    // The parked thread, about to go away while the send has not ended for a long time
    // (the peer does not read): the stream is to fail, so the send ends.
    virtual void failParkedSend() = 0;

protected:
    ~ParkedSendOwner() = default;
};

class TxParker {
public:
    virtual ~TxParker() = default;
    // The parked thread itself: sends what header describes on fd with its next wait. The
    // header, its parts and their bytes stay untouched until owner.endParkedSend.
    virtual void parkSend(ParkedSendOwner& owner, int fd, const msghdr* header) = 0;
    // Any thread (the owner's lock held, so the parker is still there): makes the parked
    // thread return from its wait and end the send once it is done.
    virtual void kick() = 0;
};
