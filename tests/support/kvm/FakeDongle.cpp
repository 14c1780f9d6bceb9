/*
 * Plays the device end of a serial link over a pty. One background thread reads the client's
 * bytes, passes them through the simulated link faults into the decoder, and the decoder calls
 * onFrame, which acknowledges, records and hands on each new frame. The test's thread may send and
 * query meanwhile: lock guards the records, handler and heartbeat settings, writeLock the sequence
 * counters, and frameLock the order of whole frames on the wire. The thread must be joined before
 * the master is closed.
 */
#include "tests/support/kvm/FakeDongle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// Sets up the pty, the link and the watch before starting the thread, which uses them from its
// first pass. The decoder's callback runs on that thread, inside feed.
FakeDongle::FakeDongle(LinkFaults f) : faults(f), rng(f.seed), decoder([this](const minwire::Frame& fr) { onFrame(fr); })
{
    termios raw {};
    // Raw mode passes binary bytes unchanged, without echo or newline translation.
    cfmakeraw(&raw);
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slavePath = name;
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/qxdongle.XXXXXX";
    if (!::mkdtemp(dir))
        throw std::runtime_error("mkdtemp failed");
    linkDir = dir;
    linkPath = linkDir + "/ttyACM";
    if (::symlink(slavePath.c_str(), linkPath.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    // Only the client holds the slave: its open and close are what the dongle notices.
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The watch is added after openpty has opened the slave, so that open isn't reported as one of
    // the client's.
    opensWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opensWatch < 0 || ::inotify_add_watch(opensWatch, slavePath.c_str(), IN_OPEN) < 0)
        throw std::runtime_error("inotify on the pty failed");
    thread = std::thread(&FakeDongle::threadRoutine, this);
}

// After vanish the thread is no longer joinable and master is -1, so those two steps are skipped.
FakeDongle::~FakeDongle()
{
    stopFlag = true;
    if (thread.joinable())
        thread.join();
    if (master >= 0)
        ::close(master);
    ::close(opensWatch);
    ::unlink(linkPath.c_str());
    ::rmdir(linkDir.c_str());
}

// Removes the link first, so no reopen can succeed through it, then joins the thread before
// closing the descriptor it polls. Must not be called from a handler, which runs on the thread
// being joined.
void FakeDongle::vanish()
{
    ::unlink(linkPath.c_str());
    stopFlag = true;
    if (thread.joinable())
        thread.join();
    ::close(master);
    // Ends the write loops and keeps the destructor from closing the descriptor twice.
    master = -1;
    slaveOpen = false;
}

// Runs on the dongle's thread, the one that feeds the decoder. Dropping a half-received frame
// matters as much as the counters: its tail would otherwise be taken from the new session's bytes.
void FakeDongle::resetTransport()
{
    std::lock_guard<std::mutex> guard(writeLock);
    rn = 0;
    txSeq = 0;
    decoder.reset();
}

void FakeDongle::threadRoutine()
{
    uint8_t buffer[512];
    auto nextBeat = std::chrono::steady_clock::now();
    while (!stopFlag) {
        // The 5 ms limit lets the loop notice stopFlag and a due heartbeat while the line is
        // quiet.
        pollfd fds[2] = {{master, POLLIN, 0}, {opensWatch, POLLIN, 0}};
        ::poll(fds, 2, 5);
        const pollfd& p = fds[0];
        // Each open of the port starts a new session from sequence 0 on both ends, as the
        // firmware resets its transport when the host opens it. The open is seen before any
        // byte the client writes after it.
        alignas(inotify_event) char events[4096];
        bool opened = false;
        for (ssize_t n; (n = ::read(opensWatch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                opened = opened || (e->mask & IN_OPEN);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (opened) {
            resetTransport();
            {
                // openCount is atomic but still raised under lock: waitOpens tests it under the
                // same lock, so the change can't slip in between its test and its wait.
                std::lock_guard<std::mutex> guard(lock);
                ++openCount;
            }
            changed.notify_all();
        }
        // The poll result may predate the open and still show a hang-up, so a reported open takes
        // precedence.
        const bool open = opened || !(p.revents & POLLHUP);
        slaveOpen = open;
        // What the client wrote just before closing is still to be read.
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                std::vector<uint8_t> bytes = damage(buffer, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> guard(lock);
                    wire.insert(wire.end(), bytes.begin(), bytes.end());
                }
                decoder.feed(bytes);
            }
        }
        if (!open) {
            // With the slave closed, poll reports the hang-up at once instead of waiting, so this
            // sleep keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::chrono::milliseconds period;
        uint8_t state;
        bool bare;
        {
            // Copied out so that send runs without holding lock.
            std::lock_guard<std::mutex> guard(lock);
            period = heartbeat;
            state = heartbeatState;
            bare = heartbeatBare;
        }
        if (period.count() > 0 && std::chrono::steady_clock::now() >= nextBeat) {
            // Counted from now, not from the missed due time: a port closed for 1 s with a 100 ms
            // period gets one report on opening, not ten.
            nextBeat = std::chrono::steady_clock::now() + period;
            send(3, {state}, bare);
        }
    }
}

// Each byte is first dropped or kept, then perhaps corrupted, then perhaps doubled, so a duplicate
// repeats the corrupted value. Rates of zero draw no random number. Both threads come here, hence
// rngLock.
std::vector<uint8_t> FakeDongle::damage(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> out;
    std::lock_guard<std::mutex> guard(rngLock);
    std::uniform_real_distribution<double> chance(0, 1);
    for (size_t i = 0; i < length; ++i) {
        if (faults.drop > 0 && chance(rng) < faults.drop)
            continue;
        uint8_t b = data[i];
        // Flips a single bit: a draw of 3 turns 0x41 into 0x49.
        if (faults.corrupt > 0 && chance(rng) < faults.corrupt)
            b ^= static_cast<uint8_t>(1U << (rng() % 8));
        out.push_back(b);
        if (faults.duplicate > 0 && chance(rng) < faults.duplicate)
            out.push_back(b);
    }
    if (faults.delay > 0 && chance(rng) < faults.delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 5));
    return out;
}

void FakeDongle::onFrame(const minwire::Frame& frame)
{
    if (frame.isAck() || frame.isReset())
        return;  // the fake sends each frame once and needs no acknowledgement
    if (frame.transport()) {
        bool fresh;
        uint8_t ackFor;
        {
            std::lock_guard<std::mutex> guard(writeLock);
            // Only the next expected number is accepted, and the acknowledgement names the one
            // wanted after it. With rn at 4, frame 4 is delivered and answered with 5; a repeat of
            // 4, or a 6 that skips ahead, is answered with 5 again and discarded. The counter
            // wraps from 255 to 0.
            fresh = frame.seq == rn;
            if (fresh)
                ++rn;
            ackFor = rn;
        }
        // Silence suppresses the answer only; rn has moved on and the frame is still recorded
        // below.
        if (!silent) {
            writeBytes(minwire::encodeAck(ackFor));
            ++acks;
        }
        if (!fresh)
            return;
    }
    Received r {frame.id(), frame.payload, std::chrono::steady_clock::now()};
    Handler h;
    {
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back(r);
        // The handler is called from a copy, outside lock, so it may itself call send, received or
        // setHandler.
        h = handler;
    }
    changed.notify_all();
    if (h && !silent)
        h(*this, r);
}

// Takes frameLock again when called from send, which is why that mutex is recursive.
void FakeDongle::writeBytes(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> frame(frameLock);
    if (silent)
        return;
    bytes = damage(bytes.data(), bytes.size());
    size_t done = 0;
    // The master is non-blocking, so a write may be partial or find the buffer full; then it waits
    // up to 5 ms and retries. Checking stopFlag lets the thread be joined even if the client has
    // stopped reading.
    while (done < bytes.size() && !stopFlag && master >= 0) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p {master, POLLOUT, 0};
            ::poll(&p, 1, 5);
        } else {
            return;
        }
    }
}

void FakeDongle::send(uint8_t id, const std::vector<uint8_t>& payload, bool bare)
{
    // Taken before the sequence number is drawn, so numbers reach the wire in the order they were
    // given out.
    std::lock_guard<std::recursive_mutex> frame(frameLock);
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> guard(writeLock);
        // The id keeps its low 6 bits and bit 7 marks a numbered frame: id 3 goes out as 0x83, or
        // as 0x03 when bare.
        bytes = bare ? minwire::encode(id & 0x3F, 0, payload) : minwire::encode(0x80 | (id & 0x3F), txSeq++, payload);
    }
    writeBytes(std::move(bytes));
}

// Writes the bytes exactly as given, without framing, numbering or link faults.
void FakeDongle::sendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> frame(frameLock);
    if (silent)
        return;
    size_t done = 0;
    while (done < bytes.size() && master >= 0) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p {master, POLLOUT, 0};
            ::poll(&p, 1, 5);
        } else {
            return;
        }
    }
}

void FakeDongle::setHandler(Handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    handler = std::move(h);
}

void FakeDongle::setHeartbeat(std::chrono::milliseconds period, uint8_t state, bool bare)
{
    std::lock_guard<std::mutex> guard(lock);
    heartbeat = period;
    heartbeatState = state;
    heartbeatBare = bare;
}

void FakeDongle::setSilent(bool s)
{
    silent = s;
}

std::vector<FakeDongle::Received> FakeDongle::received()
{
    std::lock_guard<std::mutex> guard(lock);
    return frames;
}

size_t FakeDongle::count(uint8_t id)
{
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const auto& f : frames)
        n += f.id == id;
    return n;
}

std::vector<std::vector<uint8_t>> FakeDongle::payloadsOf(uint8_t id)
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames)
        if (f.id == id)
            out.push_back(f.payload);
    return out;
}

// Separators don't end a pair: "1 2" gives 0x12. An odd last digit is dropped.
std::vector<uint8_t> hexBytes(const char* text)
{
    std::vector<uint8_t> out;
    unsigned value = 0;
    int digits = 0;
    for (const char* c = text; *c; ++c) {
        int v = -1;
        if (*c >= '0' && *c <= '9')
            v = *c - '0';
        else if (*c >= 'A' && *c <= 'F')
            v = *c - 'A' + 10;
        else if (*c >= 'a' && *c <= 'f')
            v = *c - 'a' + 10;
        if (v < 0)
            continue;
        value = value * 16 + unsigned(v);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Forgets the records only; sequence numbers, acknowledgement and open counts carry on.
void FakeDongle::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    frames.clear();
    wire.clear();
}

std::vector<uint8_t> FakeDongle::wireFromClient()
{
    std::lock_guard<std::mutex> guard(lock);
    return wire;
}

// pred runs with lock held, so it must look at its argument and not call received or count, which
// would lock again.
bool FakeDongle::waitFor(const std::function<bool(const std::vector<Received>&)>& pred, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return pred(frames); });
}

bool FakeDongle::waitForCount(uint8_t id, size_t n, std::chrono::milliseconds timeout)
{
    return waitFor(
        [&](const std::vector<Received>& all) {
            size_t c = 0;
            for (const auto& f : all)
                c += f.id == id;
            return c >= n;
        },
        timeout);
}

// n is the total since construction, not the number of further opens.
bool FakeDongle::waitOpens(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return openCount.load() >= n; });
}
