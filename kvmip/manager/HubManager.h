#pragma once
// Control of the maker's hub through its server: port power on, off and cycle, port 1 to
// the alternate host and back ("flex"), HFC mode, boot from ROM and reboot. Requests leave
// as MSG_HUB_REQUEST; the answers that matter come back through the process's pending
// completions, run on the answering connection's protocol-handler thread. Everything but
// the power-cycle workers runs on the main thread; the HFC and boot-from-ROM requests wait
// there for their answer, for waitLimit at most.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <wx/event.h>

#include "kvmip/manager/HubRequests.h"

class KvmEnvironment;

class HubManager : public wxEvtHandler {
public:
    static constexpr std::chrono::milliseconds kDefaultWaitLimit {5000};
    static constexpr std::chrono::milliseconds kPowerCycleOffTime {3000};
    // Power cycles running at once; more are refused with a log line.
    static constexpr size_t kMaxPowerCycles = 16;

    explicit HubManager(KvmEnvironment& environment, std::chrono::milliseconds waitLimit = kDefaultWaitLimit,
                        std::chrono::milliseconds powerCycleOffTime = kPowerCycleOffTime);
    // Unbinds; a power cycle still waiting switches its port on at once, then is joined.
    ~HubManager() override;

    void switchPortPower(uint16_t connectionId, uint32_t hubAddress, uint8_t port, bool on);
    // Port off now, on again powerCycleOffTime later, on a worker thread.
    void powerCyclePort(uint16_t connectionId, uint32_t hubAddress, uint8_t port);
    void enableQXHubHFC(uint16_t connectionId, uint32_t hubAddress, bool on);
    void bootHubROM(uint16_t connectionId, uint32_t hubAddress);

    void handleCustomEvent(wxThreadEvent& event);
    void handleSwitchFlexConnect(wxThreadEvent& event);
    void handleSwitchFlexDisconnect(wxThreadEvent& event);
    void handleRebootHub(wxThreadEvent& event);
    void handleHfcOn(wxThreadEvent& event);
    void handleHfcOff(wxThreadEvent& event);
    void handleBootRom(wxThreadEvent& event);

private:
    struct PowerCycle {
        std::thread thread;
        bool finished = false;
    };

    // Queues a request without completion; logs failureText when it could not be queued.
    bool sendPlain(uint16_t connectionId, Message msg, const char* failureText);
    // Queues a request whose answer is waited for. False when it could not be queued;
    // otherwise result holds the answer's result, or 0 when none came within waitLimit.
    bool sendAndWait(uint16_t connectionId, Message msg, int32_t& result);
    void sendHubReset(uint16_t connectionId, uint32_t hubAddress, const char* failureText);
    void powerCycleThreadRoutine(uint16_t connectionId, uint32_t hubAddress, uint8_t port, PowerCycle* self);

    KvmEnvironment& environment;
    const std::chrono::milliseconds waitLimit;
    const std::chrono::milliseconds powerCycleOffTime;

    std::mutex cycleLock;
    std::condition_variable cycleWake;
    bool stopping = false;
    std::list<PowerCycle> powerCycles;
};
