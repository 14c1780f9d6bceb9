#pragma once
// The ATX dongle, wired to the target computer's front-panel header: sets its GPIO lines up
// once, presses the power and reset buttons on request and turns its LED reports into
// thread events.

#include <atomic>
#include <mutex>
#include <set>

#include "kvmip/link/Dongle.h"

class ATXDongle : public Dongle {
public:
    static constexpr uint8_t kIdGpioCommand = 29;
    static constexpr uint8_t kIdLevel = 30;
    static constexpr uint8_t kIdChanges = 31;
    static constexpr uint32_t kGpioReset = 22;
    static constexpr uint32_t kGpioPower = 26;
    static constexpr uint32_t kGpioPowerLed = 27;
    static constexpr uint32_t kGpioHddLed = 28;
    static constexpr auto kShortPress = std::chrono::milliseconds(1000);
    static constexpr auto kLongPress = std::chrono::milliseconds(4500);

    ~ATXDongle() override;

protected:
    explicit ATXDongle(const OsDeviceBoundEventPayload& bound);
    friend class Dongle;

    void handleFrame(const DongleFrame& frame) override;
    void ioStarted() override;

private:
    void handleDongleState(wxThreadEvent& event);
    void handleReadPowerLED(wxThreadEvent& event);
    void handleReadHDDLED(wxThreadEvent& event);
    void handlePressReset(wxThreadEvent& event);
    void handlePressPowerShort(wxThreadEvent& event);
    void handlePressPowerLong(wxThreadEvent& event);
    void handleQuery(wxThreadEvent& event);
    void unbindEvents();
    void bindEvents(bool bind);

    void queueCommand(uint16_t command, uint32_t gpio, uint32_t value, uint8_t flag);
    void press(wxThreadEvent& event, uint32_t gpio, std::chrono::milliseconds hold);
    void pressThreadRoutine(uint32_t gpio, std::chrono::milliseconds hold);

    bool gpioSetUpDone = false;
    bool ioStartedBefore = false;
    // Buttons pressed at some time: after a restart of the I/O their release is sent again,
    // because a release queued before the restart may never have reached the dongle.
    std::mutex pressLock;
    std::set<uint32_t> pressedEver;
    std::multiset<uint32_t> held;
};
