// Using and releasing devices: requests, bind results, retries, releases and kick-offs.
#include "usbdevice/DeviceUse.h"

#include <algorithm>
#include <chrono>

#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/Translation.h"

using namespace devicekeys;
using clienthooks::HookKind;

namespace {
using Handler = void (DeviceUse::*)(wxThreadEvent&);
// bindAll() walks these rows both to bind and to unbind, so a handler added here is also removed
// again at stop().
struct HandlerRow {
    int id;
    Handler handler;
};
// EVT_PERFORM_USE_DEVICE and EVT_PERFORM_STOP_USING_DEVICE are posted by this class but have no
// row, so posting them does not lead back into these handlers.
const HandlerRow kHandlers[] = {
    {EVT_USE_DEVICE, &DeviceUse::handleUseDevice},
    {EVT_BIND_ACK, &DeviceUse::handleBindAck},
    {EVT_DEVICE_USE_PENDING, &DeviceUse::handleDeviceUseQueued},
    {EVT_STOP_USING_DEVICE, &DeviceUse::handleStopUsingDevice},
    {EVT_UNBIND_ACK, &DeviceUse::handleUnbindAck},
    {EVT_STOP_USING_ALL_LOCAL, &DeviceUse::handleStopUsingAllLocal},
    {EVT_CONNECTION_CHANGED, &DeviceUse::handleConnectionChanged},
    {EVT_DEVICE_CHANGED, &DeviceUse::handleDeviceChanged},
    {EVT_TOGGLE_AUTO_USE_ALL, &DeviceUse::handleToggleAutoUseAll},
    {EVT_TOGGLE_AUTO_USE_HUB, &DeviceUse::handleToggleAutoUseHub},
    {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &DeviceUse::handleToggleAutoUseDevicePort},
    {EVT_TOGGLE_AUTO_USE_DEVICE, &DeviceUse::handleToggleAutoUseDevice},
    {EVT_TOGGLE_AUTO_USE_PORT, &DeviceUse::handleToggleAutoUsePort},
    {EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS, &DeviceUse::handleAutoUseByAddress},
    {EVT_AUTO_USE_DEVICE_BY_ADDRESS, &DeviceUse::handleAutoUseByAddress},
    {EVT_AUTO_USE_PORT_BY_ADDRESS, &DeviceUse::handleAutoUseByAddress},
    {EVT_AUTO_USE_HUB_BY_NAME, &DeviceUse::handleAutoUseServerByName},
    {EVT_SAVE_DEVICE_PASSWORD, &DeviceUse::handleSaveDevicePassword},
    {EVT_CUSTOM_EVENT, &DeviceUse::handleCustomDeviceEvent},
    {EVT_EDIT_CLIENT_EVENT_HOOK, &DeviceUse::handleEditClientEventHook},
    {EVT_DEBUG_CAPTURE_FINISHED, &DeviceUse::handleDebugCaptureFinished},
};

constexpr long kErrorBoxStyle = wxOK | wxICON_ERROR;  // 516

void showError(const wxString& text)
{
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kErrorBoxStyle));
}
}

DeviceUse::DeviceUse(DeviceUseHost& h, wxEvtHandler& application) : host(h), app(application)
{
    nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The callback only posts EVT_USE_DEVICE, so a delayed retry passes the same driver check,
    // merging and hooks as a fresh request. It captures nothing and so keeps no pointer to this
    // object.
    delayedUses = std::make_unique<DelayedUseScheduler>([](uint32_t address, uint16_t connectionId) {
        postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    });
}

DeviceUse::~DeviceUse()
{
    stop();
}

void DeviceUse::start()
{
    bindAll(true);
}

void DeviceUse::stop()
{
    // Handlers go first, so that no event can schedule another delayed use or start a capture
    // while those two are being ended.
    bindAll(false);
    delayedUses->stop();
    waitForCapture();
}

void DeviceUse::bindAll(bool bind)
{
    // Makes repeated start() or stop() calls harmless: wx accepts the same binding twice, and a
    // handler that calls Skip() would then run twice for one event.
    if (bind == bound)
        return;
    // Unbind finds a binding only by the same event type, method, object and id that Bind was
    // given, hence one loop for both directions.
    for (const HandlerRow& row : kHandlers) {
        if (bind)
            app.Bind(wxEVT_THREAD, row.handler, this, row.id);
        else
            app.Unbind(wxEVT_THREAD, row.handler, this, row.id);
    }
    bound = bind;
}

void DeviceUse::postUse(uint32_t address, uint16_t connectionId)
{
    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// Both the rule keys and the hook keys take their server part from here, so rules and hooks name a
// server in the same way.
wxString DeviceUse::serverPartOf(const ConnectionEvent& c)
{
    return qualifyServerName(c.serverName, c.serverSerial, c.interfaceName, host.qualifyByName(),
                             host.qualifyByInterface());
}

RuleKeys DeviceUse::ruleKeysOf(const ConnectionEvent& connection, const DeviceEvent& device)
{
    return autoUseRuleKeys(serverPartOf(connection), device.idVendor, device.idProduct, device.address);
}

// A missing entry reads as an empty string. The values are passed by position, so their order must
// follow the fields of RuleValues.
RuleValues DeviceUse::readRules(const RuleKeys& keys)
{
    Application& s = host.settings();
    return RuleValues {s.configReadString(keys.devicePort, ""), s.configReadString(keys.device, ""),
                       s.configReadString(keys.port, ""), s.configReadString(keys.server, ""),
                       s.configReadString(keys.all, "")};
}

void DeviceUse::runHooks(HookKind kind, const ConnectionEvent& connection, const DeviceEvent& device,
                         std::function<void()> done)
{
    const wxString serverPart = serverPartOf(connection);
    std::vector<HookCall> hooks;
    // The order of the keys is their priority when only one hook may run. With the second and
    // fourth key configured, such a kind runs just the second, while a kind that runs every hook
    // runs both, in that order.
    for (const wxString& key :
         clienthooks::hookKeys(kind, device.idVendor, device.idProduct, device.address, serverPart)) {
        wxString command;
        if (!host.settings().configReadString(key, command))
            continue;
        hooks.push_back({key, command});
        if (!clienthooks::runsEveryHook(kind))
            break;
    }
    // What a hook may want to know of the device travels as environment values: server
    // texts are never part of the command line.
    HookEnvironment env = {
        {"QX_HOOK", clienthooks::hookStem(kind)},
        {"QX_VENDOR_ID", std::string(wxString::Format("%04x", static_cast<unsigned>(device.idVendor)).mb_str())},
        {"QX_PRODUCT_ID", std::string(wxString::Format("%04x", static_cast<unsigned>(device.idProduct)).mb_str())},
        {"QX_ADDRESS", std::to_string(device.address)},
        {"QX_CONNECTION_ID", std::to_string(device.connectionId)},
        {"QX_SERVER_NAME", std::string(connection.serverName.utf8_str())},
        {"QX_SERVER_SERIAL", std::string(connection.serverSerial.utf8_str())},
        {"QX_PRODUCT", std::string(device.product.utf8_str())},
    };
    // The vendor and product ids travel as four lower-case hex digits (1133 becomes "046d"), the
    // address and connection id as decimals. The host is called even with an empty hook list,
    // because done carries the next step and must still run.
    host.runHooks(std::move(hooks), env, std::move(done));
}

void DeviceUse::handleUseDevice(wxThreadEvent& event)
{
    auto request = payloadOf<QualifiedAddressPayload>(event);
    if (!request)
        return;
    // The checks that can refuse a request come before it is recorded as in progress; otherwise a
    // refused request would hold back later ones until the merge window ran out.
    if (!host.ensureClientDriver())
        return;
    DeviceLookup found = host.lookupDevice(request->connectionId, request->address);
    if (!found.deviceFound)
        return;
    if (useInProgress(request->address, request->connectionId))
        return;  // its answer completes this request too
    // Recorded before the hooks start, because they run off the main thread and a repeated request
    // can arrive while they are still busy.
    usesInProgress.push_back({{request->address, request->connectionId}, nowMs()});
    // The bind is asked for once the before-bind hooks have ended.
    const QualifiedAddressPayload device(request->address, request->connectionId);
    // The lambda holds its own copy of the address pair and not this object, since it may run long
    // after this handler has returned.
    runHooks(HookKind::BeforeBind, found.connection, found.device,
             [device] { postEvent(EVT_PERFORM_USE_DEVICE, device); });
}

bool DeviceUse::useInProgress(uint32_t address, uint16_t connectionId)
{
    // Expired entries of all devices are dropped here, so asking also tidies the list. With the
    // window of 10000 ms, a use recorded at 5000 still blocks at 14999 and is gone at 15000.
    const int64_t now = nowMs();
    // A use the server never answered does not block the device for good.
    usesInProgress.erase(std::remove_if(usesInProgress.begin(), usesInProgress.end(),
                                        [now](const UseInProgress& u) { return now - u.sinceMs >= kUseMergeWindowMs; }),
                         usesInProgress.end());
    const DeviceRef device {address, connectionId};
    return std::any_of(usesInProgress.begin(), usesInProgress.end(),
                       [&](const UseInProgress& u) { return u.device == device; });
}

// Does nothing when no entry matches, as when the answer comes after the merge window has already
// dropped it.
void DeviceUse::useEnded(uint32_t address, uint16_t connectionId)
{
    const DeviceRef device {address, connectionId};
    usesInProgress.erase(std::remove_if(usesInProgress.begin(), usesInProgress.end(),
                                        [&](const UseInProgress& u) { return u.device == device; }),
                         usesInProgress.end());
}

void DeviceUse::handleBindAck(wxThreadEvent& event)
{
    auto ack = payloadOf<BindAckEvent>(event);
    // Must happen for failures as well as successes: after a prompt failure, a retry 2 seconds
    // later would still lie within the 10-second window and be swallowed as a repeat.
    if (ack)
        useEnded(ack->address, ack->connectionId);
    if (ack) {
        if (ack->result == kBindOk)
            handleBindAckSuccess(*ack);
        else
            handleBindAckFailed(*ack);
    }
    // The command interface completes its pending "USE" from the same event.
    event.Skip();
}

void DeviceUse::handleBindAckSuccess(const BindAckEvent& ack)
{
    if (ack.address == 0)
        return;
    DeviceLookup found = host.lookupDevice(ack.connectionId, ack.address);
    // No done callback is given, because nothing further depends on the after-bind hooks.
    if (found.deviceFound)
        runHooks(HookKind::AfterBind, found.connection, found.device);
    // Needs only the address pair, so it is called even when the device record has already gone.
    rememberPasswordOnSuccess(ack.address, ack.connectionId);
}

// Collects the facts about the failure, lets planBindFailure() decide, then carries the plan out:
// either a delayed retry, or rule changes followed by at most one reaction.
void DeviceUse::handleBindAckFailed(const BindAckEvent& ack)
{
    // Address 0 names no device, so there are no rules to consult and nothing to retry; only the
    // general error is shown.
    if (ack.address == 0) {
        showError(wxString::Format(translate("ERROR_USING_DEVICE"), ""));
        return;
    }
    DeviceLookup found = host.lookupDevice(ack.connectionId, ack.address);
    // Both stay at their defaults when the device is not found; planBindFailure() learns this from
    // its deviceFound argument.
    RuleKeys keys;
    RuleValues rules;
    if (found.deviceFound) {
        keys = ruleKeysOf(found.connection, found.device);
        rules = readRules(keys);
    }
    // The saved password is looked up only if the server's answer was about a password, the device
    // is known and some rule is on; the && chain skips the lookup otherwise.
    const bool passwordResult = ack.result == kBindPasswordRequired || ack.result == kBindWrongPassword;
    const bool hasSaved = found.deviceFound && passwordResult && rules.anyOn()
                          && !getPresavedPassword(ack.address, ack.connectionId).empty();
    BindFailurePlan plan = planBindFailure(ack.result, found.deviceFound, rules, hasSaved);

    // Returns before the rule writes below, so a retry leaves the auto-use rules as they were.
    if (plan.reaction == BindFailureReaction::RetryLater) {
        long delay = retryDelaySeconds(host.settings().configReadString("/General/RetryAutoUseDelaySec", "2"));
        delayedUses->schedule(ack.address, ack.connectionId, delay);
        wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind failed with an "
                     "error (see server log)",
                     ack.address, found.connection.serverName, found.connection.host,
                     static_cast<unsigned>(found.connection.port));
        return;
    }
    Application& s = host.settings();
    // Relies on the plan asking for this only with a known device, since keys is filled only then.
    // The "0" is written whether or not the entry exists, unlike in writeSettingIfExists().
    if (plan.switchOffServerRules) {
        s.configWriteString(keys.all, "0");
        s.configWriteString(keys.server, "0");
    }
    if (plan.switchOffDeviceRules) {
        s.configWriteString(keys.devicePort, "0");
        s.configWriteString(keys.device, "0");
        s.configWriteString(keys.port, "0");
    }

    // RetryLater has already returned above; a reaction without a case of its own ends here
    // silently.
    switch (plan.reaction) {
    case BindFailureReaction::ErrorBox:
        showError(wxString::Format(translate("ERROR_USING_DEVICE"), ""));
        break;
    case BindFailureReaction::NotAuthorisedBox:
        showError(translate("NOT_AUTHORIZED"));
        break;
    case BindFailureReaction::NotAuthorisedLog:
        wxLogMessage(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), found.connection.host, found.device.product);
        break;
    case BindFailureReaction::PasswordStep:
        passwordDemanded(ack);
        break;
    default:
        break;
    }
}

void DeviceUse::handleDeviceUseQueued(wxThreadEvent& event)
{
    auto queued = payloadOf<QualifiedAddressPayload>(event);
    if (!queued)
        return;
    // Queued by the server: the use is asked again once the device is free.
    useEnded(queued->address, queued->connectionId);
    // The entry names the connection too, so handleConnectionChanged() can remove it when that
    // connection ends.
    pendingUseDevices.push_back({queued->address, queued->connectionId});
}

void DeviceUse::writeSettingIfExists(const wxString& key, const wxString& from, const wxString& to)
{
    wxString value;
    // Only an exact match is replaced. With from "1" and to "0", an entry holding "1" becomes "0",
    // while an absent or empty one stays as it is, so stopping a device adds no new settings.
    if (host.settings().configReadString(key, value) && value == from)
        host.settings().configWriteString(key, to);
}

void DeviceUse::handleStopUsingDevice(wxThreadEvent& event)
{
    auto request = payloadOf<QualifiedAddressPayload>(event);
    if (!request)
        return;
    DeviceLookup found = host.lookupDevice(request->connectionId, request->address);
    // Without a record there is nothing to build hook keys or environment values from, so the stop
    // goes out directly, and only in the modes that pass foreign stops.
    if (!found.deviceFound) {
        if (host.passesForeignStops())
            postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(request->address, request->connectionId));
        return;
    }
    // Releasing one's own device switches off every rule that covers it, including the server-wide
    // and global ones, which other devices share; a rule left on could ask for the device again.
    // For a device used by someone else the rules stay untouched.
    if (usedByThisClient(found.device)) {
        RuleKeys keys = ruleKeysOf(found.connection, found.device);
        for (const wxString& key : {keys.devicePort, keys.device, keys.port, keys.server, keys.all})
            writeSettingIfExists(key, "1", "0");
    } else if (!host.passesForeignStops()) {
        return;
    }
    // As with a use, the request itself is posted only after the hooks have ended.
    const QualifiedAddressPayload device(request->address, request->connectionId);
    runHooks(HookKind::BeforeUnbind, found.connection, found.device,
             [device] { postEvent(EVT_PERFORM_STOP_USING_DEVICE, device); });
}

void DeviceUse::handleUnbindAck(wxThreadEvent& event)
{
    auto ack = payloadOf<UnbindAckEvent>(event);
    if (!ack)
        return;
    DeviceLookup found = host.lookupDevice(ack->connectionId, ack->address);
    // Result 2 counts as a kick-off only while the device record still shows this client as the
    // user.
    if (ack->result == 2 && found.deviceFound && usedByThisClient(found.device)) {
        wxLogMessage("You were just kicked off '%s'", found.device.product);
        kickedOffDevices.push_back({ack->address, ack->connectionId});
    }
    // Runs whatever the result was, so a kick-off triggers the after-unbind hooks too.
    if (found.deviceFound)
        runHooks(HookKind::AfterUnbind, found.connection, found.device);
}

// Posts the final stop event directly, so unlike handleStopUsingDevice() it runs no before-unbind
// hooks and leaves the auto-use rules on.
void DeviceUse::handleStopUsingAllLocal(wxThreadEvent&)
{
    for (const ConnectionSnapshot& c : host.snapshotConnections()) {
        for (const DeviceEvent& d : c.devices) {
            if (d.isPresent() && usedByThisClient(d))
                postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(d.address, c.connection.connectionId));
        }
    }
}

void DeviceUse::handleConnectionChanged(wxThreadEvent& event)
{
    auto connection = payloadOf<ConnectionEvent>(event);
    // Cleans up only when bits 1 and 4 are both clear: state 2 gives 0 and drops the entries,
    // state 6 gives 4 and keeps them.
    if (connection && (connection->state & 5) == 0) {
        const uint16_t id = connection->connectionId;
        // Generic because the lists hold different types that each have a connectionId member.
        // UseInProgress keeps its id inside device and so needs its own erase below.
        auto drop = [id](auto& list) {
            list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e.connectionId == id; }),
                       list.end());
        };
        drop(pendingUseDevices);
        drop(kickedOffDevices);
        usesInProgress.erase(std::remove_if(usesInProgress.begin(), usesInProgress.end(),
                                            [id](const UseInProgress& u) { return u.device.connectionId == id; }),
                             usesInProgress.end());
        drop(pendingDevicePasswords);
        drop(presavedPasswordSends);
    }
    // Lets other handlers of the same event see the change as well.
    event.Skip();
}
