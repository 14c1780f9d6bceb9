/*
 * Turns hub commands, from application events or direct calls, into request messages queued on a
 * connection. Custom words are reposted as events that this class handles itself. Requests take
 * one of three paths: queue and forget, queue with a completion that only logs, or queue and block
 * for the result. HFC and boot ROM changes take the last path and reset the hub after a positive
 * result. Power cycles run on worker threads that share a lock, a wake-up signal and the stopping
 * flag with the destructor, which joins them.
 */
#include "kvmip/manager/HubManager.h"

#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "kvmip/manager/KvmEnvironment.h"
#include "serverlink/PendingCompletions.h"

namespace {
struct CustomWord {
    const char* word;
    int id;
};
constexpr CustomWord kCustomWords[] = {
    {"flex", EVT_KVM_HUB_FLEX_CONNECT}, {"unflex", EVT_KVM_HUB_FLEX_DISCONNECT}, {"hfc=on", EVT_KVM_HUB_HFC_ON},
    {"hfc=off", EVT_KVM_HUB_HFC_OFF},   {"boot_rom", EVT_KVM_HUB_BOOT_ROM},     {"reboot_hub", EVT_KVM_HUB_REBOOT},
};

// The waited-for answer of one request. Shared with its completion, so an answer that
// arrives after the wait gave up finds the slot still alive.
struct WaitSlot {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int32_t result = 0;
};
}  // namespace

HubManager::HubManager(KvmEnvironment& environment, std::chrono::milliseconds waitLimit,
                       std::chrono::milliseconds powerCycleOffTime)
    : environment(environment), waitLimit(waitLimit), powerCycleOffTime(powerCycleOffTime)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    app->Bind(wxEVT_THREAD, &HubManager::handleSwitchFlexConnect, this, EVT_KVM_HUB_FLEX_CONNECT);
    app->Bind(wxEVT_THREAD, &HubManager::handleSwitchFlexDisconnect, this, EVT_KVM_HUB_FLEX_DISCONNECT);
    app->Bind(wxEVT_THREAD, &HubManager::handleCustomEvent, this, EVT_CUSTOM_EVENT);
    app->Bind(wxEVT_THREAD, &HubManager::handleHfcOn, this, EVT_KVM_HUB_HFC_ON);
    app->Bind(wxEVT_THREAD, &HubManager::handleHfcOff, this, EVT_KVM_HUB_HFC_OFF);
    app->Bind(wxEVT_THREAD, &HubManager::handleBootRom, this, EVT_KVM_HUB_BOOT_ROM);
    app->Bind(wxEVT_THREAD, &HubManager::handleRebootHub, this, EVT_KVM_HUB_REBOOT);
}

HubManager::~HubManager()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->Unbind(wxEVT_THREAD, &HubManager::handleSwitchFlexConnect, this, EVT_KVM_HUB_FLEX_CONNECT);
        app->Unbind(wxEVT_THREAD, &HubManager::handleSwitchFlexDisconnect, this, EVT_KVM_HUB_FLEX_DISCONNECT);
        app->Unbind(wxEVT_THREAD, &HubManager::handleCustomEvent, this, EVT_CUSTOM_EVENT);
        app->Unbind(wxEVT_THREAD, &HubManager::handleHfcOn, this, EVT_KVM_HUB_HFC_ON);
        app->Unbind(wxEVT_THREAD, &HubManager::handleHfcOff, this, EVT_KVM_HUB_HFC_OFF);
        app->Unbind(wxEVT_THREAD, &HubManager::handleBootRom, this, EVT_KVM_HUB_BOOT_ROM);
        app->Unbind(wxEVT_THREAD, &HubManager::handleRebootHub, this, EVT_KVM_HUB_REBOOT);
    }
    {
        // The flag is set under the lock so that a worker cannot test it, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(cycleLock);
        stopping = true;
    }
    cycleWake.notify_all();
    // The lock is free again here: each worker needs it to leave its wait and to mark itself
    // finished, so joining while holding it would deadlock.
    for (PowerCycle& cycle : powerCycles) {
        if (cycle.thread.joinable())
            cycle.thread.join();
    }
}

void HubManager::switchPortPower(uint16_t connectionId, uint32_t hubAddress, uint8_t port, bool on)
{
    if (port < kHubFirstPort || port > kHubLastPort) {
        wxLogError("Hub port %u cannot be switched (ports %u to %u)", unsigned(port), unsigned(kHubFirstPort),
                   unsigned(kHubLastPort));
        return;
    }
    Message msg = buildHubRequest(on ? HubRequest::PortPowerOn : HubRequest::PortPowerOff, hubAddress, port);
    if (!msg)
        return;
    PendingCompletions& pending = PendingCompletions::instance();
    // Registered before queueing, because the answer may arrive on another thread before queueMsg
    // returns. Only the inactive-driver result is logged; the caller does not learn the outcome.
    const uint64_t token = pending.registerCompletion([](const Message& answer) {
        if (hubAckResult(answer) == kHubDriverNotActive) {
            wxLogError("Failed to switch USB port power, please reboot the server to automatically finish driver "
                       "installation. The USB power will then be controllable after reboot.");
        }
    });
    msg.header().completionToken = token;
    if (!environment.queueMsg(connectionId, msg)) {
        // No answer can come for a request that was not queued, so its completion is withdrawn
        // instead of staying registered.
        pending.takeCompletion(token);
        wxLogError("Failed to send HUB request for power switch, is the hub still connected?");
        return;
    }
    if (!on) {
        EmulateDeviceDisconnectPayload payload;
        payload.connectionId = connectionId;
        payload.hubAddress = hubAddress;
        payload.port = port;
        postEvent(EVT_EMULATE_DEVICE_DISCONNECT, payload);
    }
}

void HubManager::powerCyclePort(uint16_t connectionId, uint32_t hubAddress, uint8_t port)
{
    std::lock_guard<std::mutex> lock(cycleLock);
    if (stopping)
        return;
    // Finished workers are removed before the limit is checked: with 16 entries of which 3 are
    // finished, 13 remain and a new cycle can start. Joining under the lock cannot deadlock, as
    // setting finished is the last step for which a worker needs it.
    for (auto it = powerCycles.begin(); it != powerCycles.end();) {
        if (it->finished) {
            it->thread.join();
            it = powerCycles.erase(it);
        } else {
            ++it;
        }
    }
    if (powerCycles.size() >= kMaxPowerCycles) {
        wxLogError("Too many hub port power cycles at once; port %u of hub %u not cycled", unsigned(port),
                   unsigned(hubAddress));
        return;
    }
    // List nodes do not move, so the pointer given to the worker survives other insertions and
    // erasures; a vector would break it. The lock held here also keeps the worker from setting
    // finished before thread is assigned.
    powerCycles.emplace_back();
    PowerCycle* cycle = &powerCycles.back();
    cycle->thread = std::thread(&HubManager::powerCycleThreadRoutine, this, connectionId, hubAddress, port, cycle);
}

void HubManager::powerCycleThreadRoutine(uint16_t connectionId, uint32_t hubAddress, uint8_t port, PowerCycle* self)
{
    switchPortPower(connectionId, hubAddress, port, false);
    {
        // An ending manager cuts the wait short: the port is switched on rather than left off.
        std::unique_lock<std::mutex> lock(cycleLock);
        // If stopping was set before the wait began, the predicate ends it at once; a spurious
        // wake-up only resumes it for the time left.
        cycleWake.wait_for(lock, powerCycleOffTime, [this] { return stopping; });
    }
    // Sent whether or not the off request could be queued.
    switchPortPower(connectionId, hubAddress, port, true);
    std::lock_guard<std::mutex> lock(cycleLock);
    // Set last and under the lock: once it is released, powerCyclePort may join the thread and
    // erase the entry self points to.
    self->finished = true;
}

bool HubManager::sendPlain(uint16_t connectionId, Message msg, const char* failureText)
{
    if (msg && environment.queueMsg(connectionId, msg))
        return true;
    wxLogError("%s", failureText);
    return false;
}

// True means only that the request was queued. An answer of 1 gives true and 1, a timeout gives
// true and 0, and the callers take anything below 1 as an error.
bool HubManager::sendAndWait(uint16_t connectionId, Message msg, int32_t& result)
{
    result = 0;
    if (!msg)
        return false;
    auto slot = std::make_shared<WaitSlot>();
    PendingCompletions& pending = PendingCompletions::instance();
    const uint64_t token = pending.registerCompletion([slot](const Message& answer) {
        {
            std::lock_guard<std::mutex> lock(slot->lock);
            slot->result = hubAckResult(answer);
            slot->done = true;
        }
        slot->answered.notify_all();
    });
    msg.header().completionToken = token;
    if (!environment.queueMsg(connectionId, msg)) {
        pending.takeCompletion(token);
        return false;
    }
    std::unique_lock<std::mutex> lock(slot->lock);
    // An answer that came before the wait began is not lost: done is already true and the wait
    // returns at once.
    if (slot->answered.wait_for(lock, waitLimit, [&slot] { return slot->done; })) {
        result = slot->result;
        return true;
    }
    // Released first, so that a completion already running can take the slot's lock and finish
    // while the entry is withdrawn.
    lock.unlock();
    // No answer in time: the request counts as failed and its entry goes, so a late answer
    // runs nothing.
    pending.takeCompletion(token);
    wxLogError("No answer from the hub within %lld ms", static_cast<long long>(waitLimit.count()));
    return true;
}

void HubManager::sendHubReset(uint16_t connectionId, uint32_t hubAddress, const char* failureText)
{
    // The reset's own answer is not waited for; the message is logged once the request is queued.
    if (sendPlain(connectionId, buildHubRequest(HubRequest::Reboot, hubAddress), failureText))
        wxLogMessage("Hub Reset");
}

void HubManager::enableQXHubHFC(uint16_t connectionId, uint32_t hubAddress, bool on)
{
    int32_t result = 0;
    if (!sendAndWait(connectionId, buildHubRequest(on ? HubRequest::HfcOn : HubRequest::HfcOff, hubAddress),
                     result)) {
        wxLogError("Failed to send HUB request for HFC switch, is the hub still connected?");
        return;
    }
    // A result of 0 may be a timeout or the hub's own answer. Either way the hub is not reset, so
    // a setting that was not confirmed causes no restart.
    if (result < 1) {
        wxLogError("Error %d switching Hub HFC %s", int(result), on ? "on" : "off");
        return;
    }
    wxLogMessage("%s HFC", on ? "Enabled" : "Disabled");
    sendHubReset(connectionId, hubAddress, "Failed to send HUB reset for HFC switch, is the hub still connected?");
}

void HubManager::bootHubROM(uint16_t connectionId, uint32_t hubAddress)
{
    int32_t result = 0;
    if (!sendAndWait(connectionId, buildHubRequest(HubRequest::BootRom, hubAddress), result)) {
        wxLogError("Failed to send HUB request for boot ROM switch, is the hub still connected?");
        return;
    }
    if (result < 1) {
        wxLogError("Error %d switching Hub boot from ROM", int(result));
        return;
    }
    wxLogMessage("BOOT ROM set OK");
    sendHubReset(connectionId, hubAddress,
                 "Failed to send HUB reset for boot ROM switch, is the hub still connected?");
}

void HubManager::handleCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    if (!hasPayload<AddressConnIdStringPayload>(event))
        return;
    auto payload = payloadOf<AddressConnIdStringPayload>(event);
    for (const CustomWord& w : kCustomWords) {
        // The whole string must match, ignoring case: "HFC=ON" posts EVT_KVM_HUB_HFC_ON, while
        // "hfc" posts nothing.
        if (payload->string.IsSameAs(w.word, false)) {
            postEvent(w.id, QualifiedAddressPayload(payload->address, payload->connectionId));
            return;
        }
    }
}

void HubManager::handleSwitchFlexConnect(wxThreadEvent& event)
{
    // Skip leaves the event to other handlers as well. Like the handlers below, this one ignores
    // an event without the expected payload.
    event.Skip();
    if (auto p = payloadOf<QualifiedAddressPayload>(event)) {
        sendPlain(p->connectionId, buildHubRequest(HubRequest::FlexConnect, p->address),
                  "Failed to send HUB request for host switch, is the hub still connected?");
    }
}

void HubManager::handleSwitchFlexDisconnect(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<QualifiedAddressPayload>(event)) {
        sendPlain(p->connectionId, buildHubRequest(HubRequest::FlexDisconnect, p->address),
                  "Failed to send HUB request for host unswitch, is the hub still connected?");
    }
}

void HubManager::handleRebootHub(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<QualifiedAddressPayload>(event)) {
        if (sendPlain(p->connectionId, buildHubRequest(HubRequest::Reboot, p->address),
                      "Failed to send HUB request for reboot, is the hub still connected?"))
            wxLogMessage("Rebooted Hub");
    }
}

void HubManager::handleHfcOn(wxThreadEvent& event)
{
    event.Skip();
    // The whole exchange runs inside the handler, so the thread dispatching this event handles
    // nothing else until the answer or the timeout.
    if (auto p = payloadOf<QualifiedAddressPayload>(event))
        enableQXHubHFC(p->connectionId, p->address, true);
}

void HubManager::handleHfcOff(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<QualifiedAddressPayload>(event))
        enableQXHubHFC(p->connectionId, p->address, false);
}

void HubManager::handleBootRom(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<QualifiedAddressPayload>(event))
        bootHubROM(p->connectionId, p->address);
}
