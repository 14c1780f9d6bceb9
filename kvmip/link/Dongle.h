#pragma once
// The common base of the KVM serial dongles: owns the serial port and its I/O thread, runs
// the framing engine over it, turns received frames into state changes and thread events,
// keeps the link alive, reopens a dongle that fell silent and answers the dongle-level
// thread events.
//
// Every operation on the port runs on the dongle's own I/O thread (posted to its
// io_context); the other threads only hand bytes over. Subclasses are created through
// Dongle::create, which starts the I/O once the whole object exists, and call shutdown()
// first in their destructors so that no thread reaches a half-destroyed object.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <wx/event.h>

#include "core/RequestPayloads.h"
#include "kvmip/link/MinContext.h"

class DongleFirmwarePrompt;

// One received or outgoing application frame. An end item tells the consumer to stop.
struct DongleFrame {
    uint8_t id = 0;
    std::vector<uint8_t> payload;
    bool end = false;
};

class Dongle : public wxEvtHandler, public MinShim {
public:
    // State byte bits.
    static constexpr uint8_t kStateInitRequest = 0x01;
    static constexpr uint8_t kStateInitialised = 0x02;
    static constexpr uint8_t kStateAcceptsInput = 0x04;
    static constexpr uint8_t kStateHostActive = 0x08;
    static constexpr uint8_t kStateHostAsleep = 0x10;
    static constexpr uint8_t kStatePortClosed = 0x20;
    static constexpr uint8_t kStateContactLost = 0x40;
    static constexpr uint8_t kStateEmulatorGone = 0x80;
    // Bounds on what waits in the queues; a dongle or a sender cannot grow them further.
    static constexpr size_t kMaxQueuedFrames = 4096;
    static constexpr size_t kMaxPendingWriteBytes = 65536;

    // Constructs the object, then opens the port unless its serial is sixteen zeros.
    template <class T, class... Args>
    static std::unique_ptr<T> create(Args&&... args)
    {
        std::unique_ptr<T> dongle(new T(std::forward<Args>(args)...));
        dongle->start();
        return dongle;
    }

    ~Dongle() override;

    bool startIO(bool reopening);
    void stopIO();
    // Queues an application frame for the dongle, from any thread; false (logged) when the
    // payload is longer than a frame carries or the queue is full.
    bool queueFrame(uint8_t id, const uint8_t* payload = nullptr, size_t length = 0);
    void setState(uint8_t newState);

    uint8_t getState() const { return state.load(); }
    bool isRunning() const { return ioRunning.load(); }
    uint16_t connectionId() const { return boundDevice.connectionId; }
    uint32_t address() const { return boundDevice.address; }
    const OsDeviceBoundEventPayload& bound() const { return boundDevice; }
    // Major, minor and revision as the dongle reported them (0.0.0 until it did).
    std::array<uint8_t, 3> getFirmwareVersion() const;

    // The firmware dialogue of the device menu: the chosen file is read and refused.
    void updateFirmware(const wxString& pattern);
    static void setFirmwarePrompt(DongleFirmwarePrompt* prompt);
    static constexpr size_t kMaxFirmwareFileBytes = 16 * 1024 * 1024;

    // MinShim, called by the engine under minLock.
    void minApplicationHandler(uint8_t id, const uint8_t* payload, uint8_t length, uint8_t port) override;
    uint32_t minTimeMs() override;
    uint16_t minTxSpace(uint8_t port) override;
    void minTxFinished(uint8_t port) override;
    void minTxStart(uint8_t port) override;
    void minTxByte(uint8_t port, uint8_t byte) override;

protected:
    explicit Dongle(const OsDeviceBoundEventPayload& bound);

    // Opens the port (two-phase construction, see create).
    void start();
    // Stops the I/O and waits for every helper thread; idempotent. Subclass destructors
    // call it before their own members go away.
    void shutdown();

    // One received frame whose id the base does not handle; runs on the dispatch thread.
    virtual void handleFrame(const DongleFrame& frame);
    // Called after every successful start of the I/O, on the starting thread.
    virtual void ioStarted() {}

    bool matches(uint16_t connId, uint32_t addr) const
    {
        return connId == boundDevice.connectionId && addr == boundDevice.address;
    }
    // Runs work on a helper thread that shutdown() joins.
    void runHelper(std::function<void()> work);
    // Waits up to the duration; false when the dongle is being destroyed meanwhile.
    bool sleepUnlessDestroying(std::chrono::milliseconds duration);
    bool isDestroying() const { return destroying.load(); }

    const OsDeviceBoundEventPayload boundDevice;

private:
    using Clock = std::chrono::steady_clock;

    void handleDongleInfoRequest(wxThreadEvent& event);
    void handleRestartIORequest(wxThreadEvent& event);
    void handleFirmwareUpdateRequest(wxThreadEvent& event);
    void handleMinId21Request(wxThreadEvent& event);
    void handleSetBaudRequest(wxThreadEvent& event);
    void handleTextRequest(wxThreadEvent& event);
    void bindEvents(bool bind);

    void ioThreadRoutine();
    void minPollThreadRoutine();
    void minTxThreadRoutine();
    void frameDispatchThreadRoutine();
    void keepAliveThreadRoutine();
    void watchdogThreadRoutine();
    void restartDongleIOThreadRoutine();
    void dongleSetBaudThreadRoutine(uint32_t baud);

    void startRead();
    void dongleReadSomeHandler(const boost::system::error_code& error, size_t count);
    void startWrite();
    void dongleWriteFinishedHandler(const boost::system::error_code& error, size_t count);
    void closePort();
    bool waitWhileRunning(std::chrono::milliseconds duration);
    void fillWindow();
    void dispatch(const DongleFrame& frame);
    void reapHelpers(bool all);

    std::atomic<uint8_t> state {kStatePortClosed};
    std::atomic<bool> ioRunning {false};
    std::atomic<bool> destroying {false};
    std::atomic<bool> stopping {false};
    bool started = false;
    bool shutDown = false;
    std::atomic<uint32_t> firmwareVersion {0};
    const Clock::time_point clockBase;

    std::mutex rxLock;
    std::condition_variable rxWake;
    std::deque<DongleFrame> rxQueue;
    size_t rxDropped = 0;
    std::mutex txLock;
    std::condition_variable txWake;
    std::deque<DongleFrame> txQueue;

    std::mutex minLock;
    MinContext min;
    std::vector<uint8_t> txBuffer;

    std::mutex replyLock;
    std::condition_variable replyWake;
    bool replyReady = false;
    uint8_t replyByte = 0;

    std::mutex ioLock;
    // Wakes the timed threads early when the I/O stops.
    std::mutex stopLock;
    std::condition_variable stopWake;
    std::atomic<int64_t> lastFrameTime {0};  // steady-clock ticks of the last dispatched frame

    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ioWork;
    std::unique_ptr<boost::asio::serial_port> port;
    std::array<uint8_t, 255> readBuffer {};
    // Owned by the I/O thread: frames waiting for the port, front one being written.
    std::deque<std::vector<uint8_t>> writeQueue;
    bool writing = false;
    bool closeRequested = false;
    bool portClosed = false;
    std::unique_ptr<boost::asio::steady_timer> drainTimer;
    std::atomic<size_t> pendingWriteBytes {0};

    std::thread ioThread, pollThread, txThread, dispatchThread, keepAliveThread, watchdogThread;

    struct Helper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex helperLock;
    std::list<Helper> helpers;
    std::mutex destroyLock;
    std::condition_variable destroyWake;
};
