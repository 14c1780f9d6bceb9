/*
 * Turns thread events meant for one dongle into GPIO command frames, and the frames that come back
 * into LED events. A button press runs on a helper thread that presses, waits and lets go, so the
 * event handler returns at once. pressedEver and held, both under pressLock, tie presses to
 * restarts of the port: a release that may have been lost is sent again, without cutting a running
 * press short.
 */
#include "kvmip/link/ATXDongle.h"

#include <wx/app.h>

#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/KVMPayloads.h"

ATXDongle::ATXDongle(const OsDeviceBoundEventPayload& bound) : Dongle(bound)
{
    bindEvents(true);
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, boundDevice);
}

ATXDongle::~ATXDongle()
{
    // Unbinding first keeps new presses from starting a helper; shutdown() then joins the running
    // ones while pressLock, held and the handleFrame override still exist.
    unbindEvents();
    shutdown();
}

void ATXDongle::unbindEvents()
{
    bindEvents(false);
}

void ATXDongle::bindEvents(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    const struct {
        int id;
        void (ATXDongle::*handler)(wxThreadEvent&);
    } rows[] = {
        {EVT_KVM_DONGLE_STATE_191, &ATXDongle::handleDongleState},
        {EVT_KVM_ATX_GPIO_REQUEST, &ATXDongle::handleReadPowerLED},
        {EVT_KVM_ATX_REQUEST_211, &ATXDongle::handleReadHDDLED},
        {EVT_KVM_ATX_PRESS_RESET, &ATXDongle::handlePressReset},
        {EVT_KVM_ATX_PRESS_POWER_SHORT, &ATXDongle::handlePressPowerShort},
        {EVT_KVM_ATX_PRESS_POWER_LONG, &ATXDongle::handlePressPowerLong},
        {EVT_KVM_ATX_QUERY, &ATXDongle::handleQuery},
    };
    for (const auto& row : rows) {
        if (bind)
            app->Bind(wxEVT_THREAD, row.handler, this, row.id);
        else
            app->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    }
}

void ATXDongle::queueCommand(uint16_t command, uint32_t gpio, uint32_t value, uint8_t flag)
{
    // Little-endian, 2 + 4 + 4 + 1 bytes: queueCommand(3, 26, 1, 0) becomes 03 00, 1A 00 00 00, 01
    // 00 00 00, 00.
    const uint8_t record[11] = {
        static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
        static_cast<uint8_t>(gpio), static_cast<uint8_t>(gpio >> 8), static_cast<uint8_t>(gpio >> 16), static_cast<uint8_t>(gpio >> 24),
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24),
        flag,
    };
    queueFrame(kIdGpioCommand, record, sizeof record);
}

void ATXDongle::handleDongleState(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPDongleStatePayload>(event);
    // A later change, say from state 0x02 to 0x06, posts another state event; gpioSetUpDone keeps
    // it from repeating the set-up.
    if (!p || !matches(p->connectionId, p->address) || !(p->state & kStateInitialised) || gpioSetUpDone)
        return;
    queueCommand(0, kGpioPower, 0, 0);
    queueCommand(3, kGpioPower, 1, 0);
    queueCommand(0, kGpioReset, 0, 0);
    queueCommand(3, kGpioReset, 1, 0);
    queueCommand(0, kGpioPowerLed, 0, 0);
    queueCommand(5, kGpioPowerLed, 12, 1);
    queueCommand(0, kGpioHddLed, 0, 0);
    gpioSetUpDone = true;
    // Comes round to handleReadPowerLED, whose command lands behind the seven set-up frames in the
    // queue.
    postEvent(EVT_KVM_ATX_GPIO_REQUEST, KVMIPATXGPIORequestPayload(p->connectionId, p->address));
}

void ATXDongle::handleReadPowerLED(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<KVMIPATXGPIORequestPayload>(event); p && matches(p->connectionId, p->address))
        queueCommand(2, kGpioPowerLed, 0, 0);
}

void ATXDongle::handleReadHDDLED(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<KVMIPATXGPIORequestPayload>(event); p && matches(p->connectionId, p->address))
        queueCommand(2, kGpioHddLed, 0, 0);
}

void ATXDongle::handlePressReset(wxThreadEvent& event)
{
    press(event, kGpioReset, kShortPress);
}

void ATXDongle::handlePressPowerShort(wxThreadEvent& event)
{
    press(event, kGpioPower, kShortPress);
}

void ATXDongle::handlePressPowerLong(wxThreadEvent& event)
{
    press(event, kGpioPower, kLongPress);
}

void ATXDongle::press(wxThreadEvent& event, uint32_t gpio, std::chrono::milliseconds hold)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !matches(p->connectionId, p->address))
        return;
    // On a thread the dongle joins before it goes away, so a press never outlives it.
    runHelper([this, gpio, hold] { pressThreadRoutine(gpio, hold); });
}

void ATXDongle::pressThreadRoutine(uint32_t gpio, std::chrono::milliseconds hold)
{
    {
        // Recorded before the press is queued, so a restart during the hold finds the GPIO in held
        // and leaves it pressed.
        std::lock_guard<std::mutex> lock(pressLock);
        pressedEver.insert(gpio);
        held.insert(gpio);
    }
    queueCommand(1, gpio, 1, 0);
    // Released early when the dongle is being destroyed, never left pressed.
    sleepUnlessDestroying(hold);
    {
        // The entry goes before the release is queued. In the other order a restart in between
        // could discard the release and still skip this GPIO in ioStarted.
        std::lock_guard<std::mutex> lock(pressLock);
        // Erases a single entry: with two overlapping presses of GPIO 26, erasing by value would
        // remove both.
        held.erase(held.find(gpio));
    }
    queueCommand(1, gpio, 0, 0);
}

void ATXDongle::ioStarted()
{
    if (!ioStartedBefore) {
        ioStartedBefore = true;
        return;
    }
    // Held over the whole loop, so a press that begins meanwhile queues its command behind these
    // releases.
    std::lock_guard<std::mutex> lock(pressLock);
    for (uint32_t gpio : pressedEver) {
        if (!held.count(gpio))
            queueCommand(1, gpio, 0, 0);
    }
}

void ATXDongle::handleQuery(wxThreadEvent& event)
{
    event.Skip();
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, boundDevice);
}

void ATXDongle::handleFrame(const DongleFrame& frame)
{
    if (frame.payload.empty())
        return;
    const uint8_t first = frame.payload[0];
    // The low five bits name the GPIO and bit 5 is the level: 0x3B gives GPIO 27, level 1.
    const uint32_t gpio = first & 0x1F;
    if (frame.id == kIdLevel) {
        const uint32_t level = (first >> 5) & 1U;
        if (gpio == kGpioPowerLed)
            postEvent(EVT_KVM_ATX_LED_POWER_STATE, KVMIPATXGPIOResponsePayload(connectionId(), address(), level));
        else if (gpio == kGpioHddLed)
            postEvent(EVT_KVM_ATX_LED_HDD_STATE, KVMIPATXGPIOResponsePayload(connectionId(), address(), level));
    } else if (frame.id == kIdChanges) {
        // The GPIO comes from the first byte only. For the power LED the value is bits 5 and 6 of
        // the last byte (0x5B gives 2); for the disk LED it is the number of bytes in the frame.
        if (gpio == kGpioPowerLed)
            postEvent(EVT_KVM_ATX_LED_POWER_CHANGED,
                      KVMIPATXGPIOResponsePayload(connectionId(), address(), (frame.payload.back() >> 5) & 3U));
        else if (gpio == kGpioHddLed)
            postEvent(EVT_KVM_ATX_LED_HDD_CHANGED,
                      KVMIPATXGPIOResponsePayload(connectionId(), address(), static_cast<uint32_t>(frame.payload.size())));
    }
}
