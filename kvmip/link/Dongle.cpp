/*
 * Runs one serial link on six threads for as long as the port is open. Outgoing frames pass from
 * queueFrame through txQueue and the tx thread into the framing engine, whose bytes are posted to
 * the I/O thread for writing. Bytes read there go into the same engine, and the frames it
 * completes pass through rxQueue to the dispatch thread. minLock guards the engine and txBuffer,
 * while ioLock lets one start or stop run at a time. After a silence the watchdog asks for a
 * restart by thread event, and a helper thread closes and reopens the port.
 */
#include "kvmip/link/Dongle.h"

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <wx/app.h>
#include <wx/log.h>

#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/KVMPayloads.h"

namespace asio = boost::asio;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kKeepAliveInterval = std::chrono::seconds(1);
constexpr auto kWatchdogInterval = std::chrono::seconds(1);
constexpr int64_t kWatchdogSilenceSeconds = 3;
// Six tries with a pause of 500 ms after each make about 3 seconds, the figure in the log line of
// restartDongleIOThreadRoutine.
constexpr int kReopenAttempts = 6;
constexpr auto kReopenPause = std::chrono::milliseconds(500);
constexpr auto kCloseDrain = std::chrono::milliseconds(250);

wxString errorText(const boost::system::error_code& error)
{
    return wxString::FromUTF8(error.message());
}
}

Dongle::Dongle(const OsDeviceBoundEventPayload& bound) : boundDevice(bound), clockBase(Clock::now())
{
    // Spares reallocations while minTxByte appends byte by byte; clear() keeps the capacity for
    // the next frame.
    txBuffer.reserve(MinContext::kMaxPayload * 2 + 32);
    bindEvents(true);
}

Dongle::~Dongle()
{
    // Does nothing when the subclass destructor has already called it.
    shutdown();
}

void Dongle::start()
{
    if (started)
        return;
    started = true;
    if (boundDevice.deviceSerial != "0000000000000000")
        startIO(false);
}

void Dongle::shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    {
        // Setting the flag under the lock of sleepUnlessDestroying means that a thread about to
        // wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(destroyLock);
        destroying = true;
    }
    destroyWake.notify_all();
    bindEvents(false);
    // Helpers end before the I/O does. A restart helper could otherwise reopen the port after
    // stopIO, and a press that is cut short still needs the tx thread to carry its release.
    reapHelpers(true);
    stopIO();
}

void Dongle::bindEvents(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    const struct {
        int id;
        void (Dongle::*handler)(wxThreadEvent&);
    } rows[] = {
        {EVT_KVM_DONGLE_REQUEST_194, &Dongle::handleRestartIORequest},
        {EVT_KVM_DONGLE_FIRMWARE_UPDATE, &Dongle::handleFirmwareUpdateRequest},
        {EVT_KVM_DONGLE_REQUEST_192, &Dongle::handleDongleInfoRequest},
        {EVT_KVM_DONGLE_REQUEST_196, &Dongle::handleMinId21Request},
        {EVT_KVM_DONGLE_REQUEST_197, &Dongle::handleSetBaudRequest},
        {EVT_KVM_DONGLE_REQUEST_198, &Dongle::handleTextRequest},
    };
    for (const auto& row : rows) {
        if (bind)
            app->Bind(wxEVT_THREAD, row.handler, this, row.id);
        else
            app->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    }
}

std::array<uint8_t, 3> Dongle::getFirmwareVersion() const
{
    // All three parts sit in one atomic, so a reader never mixes two versions: 0x010402 gives 1,
    // 4, 2.
    const uint32_t v = firmwareVersion.load();
    return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bool Dongle::startIO(bool reopening)
{
    std::lock_guard<std::mutex> guard(ioLock);
    if (ioRunning || destroying)
        return false;
    // Kept in locals until the open succeeds, so a failed attempt leaves io and port as they were.
    // The port is declared after its context and is therefore destroyed first.
    auto context = std::make_unique<asio::io_context>(1);
    auto serial = std::make_unique<asio::serial_port>(*context);
    boost::system::error_code error;
    serial->open(boundDevice.osDevice.utf8_string(), error);
    if (error) {
        if (reopening && error.value() == 5)
            wxLogMessage("Error %d reopening dongle %s, %s", error.value(), boundDevice.osDevice, errorText(error));
        else
            wxLogMessage("Error %d opening dongle %s, %s", error.value(), boundDevice.osDevice, errorText(error));
        return false;
    }
    io = std::move(context);
    port = std::move(serial);
    // Keeps run() from returning while no operation is pending; closePort lets go of it.
    ioWork = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
    writeQueue.clear();
    writing = false;
    closeRequested = false;
    portClosed = false;
    pendingWriteBytes = 0;
    {
        std::lock_guard<std::mutex> lock(minLock);
        txBuffer.clear();
        min.init(this);
    }
    // Must be cleared before the threads start: waitWhileRunning would otherwise return false at
    // once and end the timed ones.
    stopping = false;
    keepAliveThread = std::thread(&Dongle::keepAliveThreadRoutine, this);
    watchdogThread = std::thread(&Dongle::watchdogThreadRoutine, this);
    ioRunning = true;
    // Only registers the read. Its handler, like anything the poll and tx threads post early,
    // waits in the context until ioThread calls run().
    startRead();
    pollThread = std::thread(&Dongle::minPollThreadRoutine, this);
    txThread = std::thread(&Dongle::minTxThreadRoutine, this);
    ioThread = std::thread(&Dongle::ioThreadRoutine, this);
    dispatchThread = std::thread(&Dongle::frameDispatchThreadRoutine, this);
    // Runs with ioLock held, so an override may queue frames but must not call startIO or stopIO,
    // which would deadlock.
    ioStarted();
    return true;
}

void Dongle::stopIO()
{
    // The threads are stopped in the direction of the outgoing data, then of the incoming: timed
    // threads, tx and poll, I/O, dispatch. A thread in that list must not call this itself,
    // because it would join itself.
    std::lock_guard<std::mutex> guard(ioLock);
    if (!ioRunning)
        return;
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopping = true;
    }
    stopWake.notify_all();
    keepAliveThread.join();
    watchdogThread.join();
    {
        // The end item goes to the back, past the queue limit if need be, so the frames already
        // waiting still reach the engine before the tx thread stops.
        std::lock_guard<std::mutex> lock(txLock);
        DongleFrame end;
        end.end = true;
        txQueue.push_back(std::move(end));
    }
    txWake.notify_all();
    txThread.join();
    pollThread.join();
    // The port belongs to the I/O thread: close it there, once the frames already handed to
    // it are written (a last key release, a pending mouse record), but not later than
    // kCloseDrain. The pending read ends with an error, nothing starts new work, and the
    // thread's run() returns.
    asio::post(*io, [this] {
        closeRequested = true;
        // Writes posted earlier have run by now, so no write in progress means that nothing is
        // left to drain.
        if (!writing) {
            closePort();
            return;
        }
        // The last write or this timer closes the port, whichever comes first.
        drainTimer = std::make_unique<asio::steady_timer>(*io, kCloseDrain);
        drainTimer->async_wait([this](const boost::system::error_code&) { closePort(); });
    });
    ioThread.join();
    {
        // With the I/O thread gone no frame can follow the end item, and those received before it
        // are still dispatched.
        std::lock_guard<std::mutex> lock(rxLock);
        DongleFrame end;
        end.end = true;
        rxQueue.push_back(std::move(end));
    }
    rxWake.notify_all();
    dispatchThread.join();
    // The timer, the work guard and the port all refer to the context, so they go before it.
    drainTimer.reset();
    ioWork.reset();
    port.reset();
    io.reset();
    writeQueue.clear();
    writing = false;
    pendingWriteBytes = 0;
    // Set directly, not through setState, so closing posts no state event. The first state the
    // dongle reports after a reopening then counts as a change again.
    state = kStatePortClosed;
    ioRunning = false;
    {
        // Drops what was queued after the tx thread ended; it would otherwise go out, stale, at
        // the next start.
        std::lock_guard<std::mutex> lock(txLock);
        txQueue.clear();
    }
    std::lock_guard<std::mutex> lock(rxLock);
    rxQueue.clear();
}

bool Dongle::queueFrame(uint8_t id, const uint8_t* payload, size_t length)
{
    // Longer frames are refused here, not cut, before the tx thread narrows the length to one
    // byte.
    if (length > MinContext::kMaxPayload) {
        wxLogMessage("Failed to queue min frame! (%zu bytes for dongle %s)", length, boundDevice.osDevice);
        return false;
    }
    DongleFrame frame;
    frame.id = id;
    if (length)
        frame.payload.assign(payload, payload + length);
    {
        std::lock_guard<std::mutex> lock(txLock);
        // True means only that the frame was accepted here. While the port is closed it waits for
        // the next start, and the engine can still refuse it later, which the tx thread logs.
        if (txQueue.size() < kMaxQueuedFrames) {
            txQueue.push_back(std::move(frame));
            txWake.notify_one();
            return true;
        }
    }
    wxLogMessage("Failed to queue min frame!");
    return false;
}

void Dongle::setState(uint8_t newState)
{
    // The exchange makes a repeated state a no-op and lets just one of two racing callers, the
    // dispatch thread or the watchdog, act on a change.
    if (state.exchange(newState) == newState)
        return;
    // State 0x01 is answered with an empty frame of id 0 and posts no event; 0x03 or 0x40 posts
    // the event.
    if ((newState & kStateInitRequest) && !(newState & kStateInitialised))
        queueFrame(0);
    else
        postEvent(EVT_KVM_DONGLE_STATE_191, KVMIPDongleStatePayload(boundDevice.connectionId, boundDevice.address, newState));
}

void Dongle::handleFrame(const DongleFrame&) {}

// ---- MinShim ---------------------------------------------------------------------------

void Dongle::minApplicationHandler(uint8_t id, const uint8_t* payload, uint8_t length, uint8_t)
{
    // Runs inside min.poll with minLock held, so it only copies the frame and leaves the handling
    // to the dispatch thread.
    DongleFrame frame;
    frame.id = id;
    frame.payload.assign(payload, payload + length);
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(rxLock);
        if (rxQueue.size() < kMaxQueuedFrames) {
            rxQueue.push_back(std::move(frame));
            rxDropped = 0;
        } else {
            // The old count is tested, so only the first frame lost in a row is logged; an
            // accepted frame resets the count.
            dropped = rxDropped++ == 0;
        }
    }
    if (dropped)
        wxLogMessage("Dongle %s sends faster than it is served; frames dropped", boundDevice.osDevice);
    else
        rxWake.notify_one();
}

// Counts from construction and wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t Dongle::minTimeMs()
{
    // A monotonic clock: a step of the wall clock must not stall or hurry the resends.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clockBase).count());
}

uint16_t Dongle::minTxSpace(uint8_t)
{
    const size_t pending = pendingWriteBytes.load();
    // Tested before subtracting, because the unsigned difference would wrap. With 1000 bytes
    // pending and an empty txBuffer the result is 64536; with nothing pending the cap of 65535
    // keeps it within 16 bits.
    const size_t byWrites = pending >= kMaxPendingWriteBytes ? 0 : kMaxPendingWriteBytes - pending;
    const size_t byBuffer = 65535 - std::min<size_t>(txBuffer.size(), 65535);
    return static_cast<uint16_t>(std::min<size_t>({byWrites, byBuffer, 65535}));
}

void Dongle::minTxStart(uint8_t)
{
    txBuffer.clear();
}

void Dongle::minTxByte(uint8_t, uint8_t byte)
{
    txBuffer.push_back(byte);
}

void Dongle::minTxFinished(uint8_t)
{
    // Counted before the post, so the next minTxSpace already sees these bytes although the I/O
    // thread has not.
    pendingWriteBytes += txBuffer.size();
    // The bytes are copied because the next frame reuses txBuffer, perhaps before this handler
    // runs.
    asio::post(*io, [this, bytes = std::vector<uint8_t>(txBuffer.begin(), txBuffer.end())]() mutable {
        writeQueue.push_back(std::move(bytes));
        // Asio allows one async_write on a port at a time. When one is running,
        // dongleWriteFinishedHandler picks up the next entry.
        if (!writing && !portClosed)
            startWrite();
    });
}

// ---- I/O thread ------------------------------------------------------------------------

void Dongle::ioThreadRoutine()
{
    io->run();
}

void Dongle::startRead()
{
    port->async_read_some(asio::buffer(readBuffer),
                          [this](const boost::system::error_code& error, size_t count) { dongleReadSomeHandler(error, count); });
}

void Dongle::dongleReadSomeHandler(const boost::system::error_code& error, size_t count)
{
    if (error) {
        // End of file, an input/output error (a terminal whose other side went away, before
        // its hang-up turns reads into end of file) and a vanished device are what an unplug
        // looks like: the watchdog reopens the port, so they are not worth a line.
        if (!stopping && error.value() != 2 && error.value() != EIO && error.value() != 6)
            wxLogMessage("Error %d reading dongle %s, %s", error.value(), boundDevice.osDevice, errorText(error));
        return;
    }
    {
        // The poll and tx threads drive the same engine, so feeding it the bytes needs the lock
        // too.
        std::lock_guard<std::mutex> lock(minLock);
        min.poll(readBuffer.data(), count);
        // The bytes just read may have acknowledged frames and made room for waiting ones.
        fillWindow();
    }
    if (!stopping)
        startRead();
}

void Dongle::startWrite()
{
    // The buffer points into the front entry, which must stay in place until the handler has run.
    // Appending to a deque does not move its elements.
    writing = true;
    asio::async_write(*port, asio::buffer(writeQueue.front()),
                      [this](const boost::system::error_code& error, size_t count) { dongleWriteFinishedHandler(error, count); });
}

void Dongle::dongleWriteFinishedHandler(const boost::system::error_code& error, size_t)
{
    writing = false;
    // Takes off the whole entry even after a partial write, matching what minTxFinished added.
    pendingWriteBytes -= writeQueue.front().size();
    writeQueue.pop_front();
    if (error) {
        if (!stopping)
            wxLogMessage("Error %d writing to dongle %s, %s", error.value(), boundDevice.osDevice, errorText(error));
        // The transport resends what was lost; what waits behind it would fail alike.
        for (const auto& bytes : writeQueue)
            pendingWriteBytes -= bytes.size();
        writeQueue.clear();
    }
    // A requested close waits until the queue is empty, unless the drain timer fires first.
    if (!writeQueue.empty() && !portClosed)
        startWrite();
    else if (closeRequested)
        closePort();
}

void Dongle::closePort()
{
    // A cancelled timer still runs its handler, which comes back here; the flag makes that second
    // call harmless.
    if (portClosed)
        return;
    portClosed = true;
    boost::system::error_code ignored;
    if (drainTimer)
        drainTimer->cancel();
    // Closing ends the pending read with an error. With the work guard released as well, run()
    // returns once the remaining handlers are done.
    port->close(ignored);
    ioWork->reset();
}

// ---- worker threads --------------------------------------------------------------------

bool Dongle::waitWhileRunning(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(stopLock);
    // wait_for gives the value of the predicate, so the result is true after the full duration and
    // false as soon as stopping is set.
    return !stopWake.wait_for(lock, duration, [this] { return stopping.load(); });
}

void Dongle::fillWindow()
{
    // Each poll puts at most one new frame into the window. An acknowledgement that frees
    // several places, or a burst of queued input, would otherwise wait for the 10 ms timer
    // once per frame: poll again while a frame waits and the window has room. A poll that
    // sends nothing (no space) ends the loop; resends and ACKs keep their own timers.
    for (;;) {
        const uint8_t inWindow = min.window();
        // With 5 frames queued and 2 of them in the window, 3 still wait; the loop goes on until
        // none waits or the window is full.
        if (inWindow >= MinContext::kWindow || min.queuedFrames() <= inWindow)
            return;
        min.poll(nullptr, 0);
        if (min.window() == inWindow)
            return;
    }
}

void Dongle::minPollThreadRoutine()
{
    while (waitWhileRunning(kPollInterval)) {
        // Taken only for the poll, not for the wait, so reads and sends can use the engine in
        // between.
        std::lock_guard<std::mutex> lock(minLock);
        min.poll(nullptr, 0);
    }
}

void Dongle::minTxThreadRoutine()
{
    for (;;) {
        DongleFrame frame;
        {
            std::unique_lock<std::mutex> lock(txLock);
            txWake.wait(lock, [this] { return !txQueue.empty(); });
            frame = std::move(txQueue.front());
            txQueue.pop_front();
        }
        if (frame.end)
            return;
        bool queued;
        {
            // txLock is already released here, so callers of queueFrame do not wait for the
            // engine.
            std::lock_guard<std::mutex> lock(minLock);
            queued = min.queueFrame(frame.id, frame.payload.data(), static_cast<uint8_t>(frame.payload.size()));
            // Send it now rather than at the next timer poll: input reaches the wire at once.
            if (queued)
                fillWindow();
        }
        if (!queued)
            wxLogMessage("Failed to queue min frame!");
    }
}

void Dongle::frameDispatchThreadRoutine()
{
    for (;;) {
        DongleFrame frame;
        {
            std::unique_lock<std::mutex> lock(rxLock);
            rxWake.wait(lock, [this] { return !rxQueue.empty(); });
            frame = std::move(rxQueue.front());
            rxQueue.pop_front();
        }
        if (frame.end)
            return;
        // A frame of whatever id counts as contact, at the time it is taken from the queue. A
        // handler that blocks this thread for some seconds therefore looks like silence to the
        // watchdog.
        lastFrameTime = Clock::now().time_since_epoch().count();
        dispatch(frame);
    }
}

void Dongle::dispatch(const DongleFrame& frame)
{
    const auto& p = frame.payload;
    switch (frame.id) {
    case 1:
        // A shorter payload leaves the version as it was. Bytes 1, 4, 2 are stored as 0x010402.
        if (p.size() >= 3)
            firmwareVersion = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        break;
    case 3:
    // Both ids carry the state in their first byte; further bytes are ignored.
    case 9:
        if (!p.empty())
            setState(p[0]);
        break;
    case 13:
        if (!p.empty()) {
            {
                std::lock_guard<std::mutex> lock(replyLock);
                replyByte = p[0];
                replyReady = true;
            }
            replyWake.notify_one();
        }
        break;
    default:
        // Ids not listed above go to the subclass, still on the dispatch thread.
        handleFrame(frame);
    }
}

void Dongle::keepAliveThreadRoutine()
{
    while (waitWhileRunning(kKeepAliveInterval))
        queueFrame(2);
}

void Dongle::watchdogThreadRoutine()
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Starts the count afresh: after a restart the time of the last frame before the break would
    // set the watchdog off at its first check.
    lastFrameTime = Clock::now().time_since_epoch().count();
    while (waitWhileRunning(kWatchdogInterval)) {
        const int64_t nowSeconds = duration_cast<seconds>(Clock::now().time_since_epoch()).count();
        const int64_t lastSeconds = duration_cast<seconds>(Clock::duration(lastFrameTime.load())).count();
        // Both times are cut to whole seconds, so the limit can be reached early: a last frame at
        // 10.9 s and a check at 13.0 s give 13 - 10 = 3.
        if (nowSeconds - lastSeconds >= kWatchdogSilenceSeconds) {
            setState(kStateContactLost);
            // The restart has to run elsewhere, because stopIO joins this thread. One request is
            // enough, since a successful startIO creates a new watchdog.
            postEvent(EVT_KVM_DONGLE_REQUEST_194, KVMIPDongleRequestPayload(boundDevice.connectionId, boundDevice.address));
            return;
        }
    }
}

void Dongle::restartDongleIOThreadRoutine()
{
    // Returns at once when the port is not open, so a request can also open a closed dongle.
    stopIO();
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        if (destroying)
            return;
        startIO(true);
        // Looks at ioRunning and not at the result of startIO, which is also false when another
        // thread has opened the port meanwhile.
        if (ioRunning || destroying)
            return;
        if (!sleepUnlessDestroying(kReopenPause))
            return;
    }
    // Reached after six failed tries. No watchdog runs while the port is closed, so the next
    // attempt needs a new request.
    if (!destroying)
        wxLogMessage("Dongle %s dropped timed out after 3 sec with multiple retries", boundDevice.osDevice);
}

void Dongle::dongleSetBaudThreadRoutine(uint32_t baud)
{
    // The rate is set through a separate short-lived port object, so the link must let go of the
    // device first.
    if (ioRunning)
        stopIO();
    // Never run: only synchronous calls follow.
    asio::io_context context;
    asio::serial_port serial(context);
    boost::system::error_code error;
    const int rate = static_cast<int>(baud);
    serial.open(boundDevice.osDevice.utf8_string(), error);
    if (error) {
        wxLogError("Failed to open the serial port for setbaud %d, %s", rate, errorText(error));
        return;
    }
    // The comma makes the call and then tests error, so the chain stops at the first option that
    // fails. The order is 8 data bits, no parity, one stop bit, then the rate.
    if (serial.set_option(asio::serial_port_base::character_size(8), error), error)
        wxLogError("Failed to set char size for baud %d, %s", rate, errorText(error));
    else if (serial.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), error), error)
        wxLogError("Failed to set parity for set baud %d, %s", rate, errorText(error));
    else if (serial.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), error), error)
        wxLogError("Failed to set stop bits for set baud, %s", errorText(error));
    else if (serial.set_option(asio::serial_port_base::baud_rate(baud), error), error)
        wxLogError("Failed to set baudrate %d", rate);
    // The link is not started again here; a restart request does that.
    serial.close(error);
}

// ---- helper threads --------------------------------------------------------------------

void Dongle::runHelper(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(helperLock);
    // Clears out helpers that have finished, so the list does not grow with each request. Their
    // work is over, so joining them under the lock is brief.
    reapHelpers(false);
    // Shared by the list entry and the thread, which sets it as its last step.
    auto done = std::make_shared<std::atomic<bool>>(false);
    helpers.push_back({std::thread([work = std::move(work), done] {
                           work();
                           *done = true;
                       }),
                       done});
}

void Dongle::reapHelpers(bool all)
{
    // Called with helperLock held when not all; when all (shutdown), no new helper can
    // start: the handlers that start them are unbound and destroying is set.
    std::list<Helper> finished;
    if (all) {
        // The list is taken over under the lock and joined after it is released, so waiting for a
        // long helper does not block helperLock.
        std::lock_guard<std::mutex> lock(helperLock);
        finished.swap(helpers);
    } else {
        for (auto it = helpers.begin(); it != helpers.end();) {
            // The post-increment in the splice moves the iterator on before its node changes
            // lists.
            if (it->done->load())
                finished.splice(finished.end(), helpers, it++);
            else
                ++it;
        }
    }
    for (auto& helper : finished)
        helper.thread.join();
}

bool Dongle::sleepUnlessDestroying(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(destroyLock);
    // Returns false at once if destruction has already begun.
    return !destroyWake.wait_for(lock, duration, [this] { return destroying.load(); });
}

// ---- thread events ---------------------------------------------------------------------

void Dongle::handleDongleInfoRequest(wxThreadEvent& event)
{
    // Requests are bound on the app object, so several dongles can listen for the same id. Without
    // Skip the first handler would end the search; matches then picks the dongle that is meant.
    event.Skip();
    if (auto p = payloadOf<KVMIPDongleRequestPayload>(event); p && matches(p->connectionId, p->address))
        postEvent(EVT_KVM_DONGLE_STATE_193, KVMIPDongleStatePayload(p->connectionId, p->address, state.load()));
}

void Dongle::handleRestartIORequest(wxThreadEvent& event)
{
    event.Skip();
    // On a helper because closing joins threads and reopening can pause for seconds, which would
    // hold up event handling.
    if (auto p = payloadOf<KVMIPDongleRequestPayload>(event); p && matches(p->connectionId, p->address))
        runHelper([this] { restartDongleIOThreadRoutine(); });
}

void Dongle::handleFirmwareUpdateRequest(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<AddressConnIdStringPayload>(event); p && matches(p->connectionId, p->address))
        updateFirmware(p->string);
}

void Dongle::handleMinId21Request(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<KVMIPDongleRequestPayload>(event); p && matches(p->connectionId, p->address))
        queueFrame(21);
}

void Dongle::handleSetBaudRequest(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<KVMIPDongleRequestPayload>(event); p && matches(p->connectionId, p->address)) {
        // Copied out because the helper may run after the event and its payload are gone.
        const uint32_t baud = p->value;
        runHelper([this, baud] { dongleSetBaudThreadRoutine(baud); });
    }
}

void Dongle::handleTextRequest(wxThreadEvent& event)
{
    // Nothing in this system acts on a text request; it is accepted and passed on.
    event.Skip();
}
