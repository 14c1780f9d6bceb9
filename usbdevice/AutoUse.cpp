// Auto-use rules: the toggles, and automatic uses when a device shows up free.
#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "usbdevice/DeviceUse.h"

using namespace devicekeys;

namespace {
// Removes the first match and tells whether there was one, so an entry serves one time only. It
// returns straight after the erase, which has made the iterator invalid.
template <class List>
bool takeEntry(List& list, uint32_t address, uint16_t connectionId)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->address == address && it->connectionId == connectionId) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// The wait before an automatic use of a device found in kickedOffDevices, applied when no general
// delay is set.
constexpr long kKickedOffWaitSeconds = 3;
}

// Used by the toggles for devices that are free at that moment. Unlike the device-changed handler,
// it does not look at the pending or kicked-off lists.
void DeviceUse::autoUseDevice(uint32_t address, uint16_t connectionId)
{
    long delay = leadingNumber(host.settings().configReadString("/General/AutoUseDelaySec", "0"));
    if (delay == 0)
        postUse(address, connectionId);
    else
        delayedUses->schedule(address, connectionId, delay);
}

// A missing rule, or a value other than "1", becomes "1". The value written is returned so that
// callers can act only when the rule went on.
wxString DeviceUse::toggleAutoUseRule(const wxString& key)
{
    wxString value;
    bool exists = host.settings().configReadString(key, value);
    wxString next = (exists && value == "1") ? "0" : "1";
    host.settings().configWriteString(key, next);
    return next;
}

void DeviceUse::handleDeviceChanged(wxThreadEvent& event)
{
    // The connection table keeps its own copy of the record; this only decides whether
    // the device is to be used now.
    event.Skip();
    auto record = payloadOf<DeviceEvent>(event);
    if (!record)
        return;
    // Only the connection has to be known; the state and address of the device come from the event
    // itself.
    DeviceLookup found = host.lookupDevice(record->connectionId, record->address);
    if (!found.connectionFound || !record->isPresent())
        return;
    // The device is taken, so a use still waiting for it is dropped; otherwise it would fire when
    // the device next came free.
    if (record->isInUse()) {
        takeEntry(pendingUseDevices, record->address, record->connectionId);
        return;
    }
    RuleValues rules = readRules(ruleKeysOf(found.connection, *record));
    if (rules.anyOn()) {
        // A set delay wins over the kicked-off wait. The kicked-off entry is looked up only when
        // the delay is 0, and is then used up, so the next time the device shows up free it is
        // requested at once.
        long delay = leadingNumber(host.settings().configReadString("/General/AutoUseDelaySec", "0"));
        if (delay != 0)
            delayedUses->schedule(record->address, record->connectionId, delay);
        else if (takeEntry(kickedOffDevices, record->address, record->connectionId))
            delayedUses->schedule(record->address, record->connectionId, kKickedOffWaitSeconds);
        else
            postUse(record->address, record->connectionId);
        return;
    }
    // Without a rule, only an earlier request still waiting leads to a use. Taking the entry out
    // keeps it to one request, however many free events follow.
    if (takeEntry(pendingUseDevices, record->address, record->connectionId))
        postUse(record->address, record->connectionId);
}

void DeviceUse::handleToggleAutoUseAll(wxThreadEvent&)
{
    // Switching the rule off stops here: devices already in use are left as they are.
    if (toggleAutoUseRule(kAutoUseAllKey) != "1")
        return;
    for (const ConnectionSnapshot& c : host.snapshotConnections()) {
        for (const DeviceEvent& d : c.devices) {
            if (!d.isInUse())
                autoUseDevice(d.address, c.connection.connectionId);
        }
    }
}

void DeviceUse::handleToggleAutoUseHub(wxThreadEvent& event)
{
    auto p = payloadOf<ToggleAutoUsePayload>(event);
    if (!p)
        return;
    const bool byName = host.qualifyByName(), byInterface = host.qualifyByInterface();
    // The rule key is built with the same name and interface options as the comparison below, so
    // the devices requested now are those the rule covers.
    wxString part = qualifyServerName(p->serverName, p->serverSerial, p->serverInterfaceName, byName, byInterface);
    if (toggleAutoUseRule(serverRuleKey(part)) != "1")
        return;
    for (const ConnectionSnapshot& c : host.snapshotConnections()) {
        // With byName, two servers of one name both match; byInterface then narrows them to the
        // interface of the toggled one.
        bool same = byName ? c.connection.serverName == p->serverName : c.connection.serverSerial == p->serverSerial;
        if (byInterface)
            same = same && c.connection.interfaceName == p->serverInterfaceName;
        if (!same)
            continue;
        for (const DeviceEvent& d : c.devices) {
            if (!d.isInUse())
                autoUseDevice(d.address, c.connection.connectionId);
        }
    }
}

// which: 0 device/port, 1 device, 2 port.
void DeviceUse::toggleDeviceRule(wxThreadEvent& event, int which)
{
    auto p = payloadOf<ToggleAutoUsePayload>(event);
    if (!p)
        return;
    wxString part = qualifyServerName(p->serverName, p->serverSerial, p->serverInterfaceName, host.qualifyByName(),
                                      host.qualifyByInterface());
    RuleKeys keys = autoUseRuleKeys(part, p->idVendor, p->idProduct, p->address);
    // The order must match the meaning of which, since it is used as the index.
    const wxString* deviceLevel[3] = {&keys.devicePort, &keys.device, &keys.port};
    wxString next = toggleAutoUseRule(*deviceLevel[which]);
    // The state is the one carried in the payload, so it is as old as the event.
    if (next == "1" && !isDeviceInUse(p->state))
        autoUseDevice(p->address, p->connectionId);
    // At most one of the three device-level rules stays on.
    for (int other = 0; other < 3; ++other) {
        // The others are written as "0" whichever way the chosen rule went, even when they had no
        // value before.
        if (other != which)
            host.settings().configWriteString(*deviceLevel[other], "0");
    }
}

void DeviceUse::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, 0);
}

void DeviceUse::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(event, 1);
}

void DeviceUse::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, 2);
}

void DeviceUse::handleAutoUseByAddress(wxThreadEvent& event)
{
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p)
        return;
    // Maps the by-address event to the toggle of the same kind; an id that is neither of the first
    // two counts as the port one.
    int target = event.GetId() == EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS ? EVT_TOGGLE_AUTO_USE_DEVICE_PORT
                 : event.GetId() == EVT_AUTO_USE_DEVICE_BY_ADDRESS    ? EVT_TOGGLE_AUTO_USE_DEVICE
                                                                      : EVT_TOGGLE_AUTO_USE_PORT;
    postToggleAutoUseForDevice(p->address, p->connectionId, target);
}

// Turns an address into a full toggle event. The toggle handlers build their rule key from the
// payload alone, so the server's names, the ids and the address must all be filled in here. A
// device that has gone is passed over silently.
void DeviceUse::postToggleAutoUseForDevice(uint32_t address, uint16_t connectionId, int eventId)
{
    DeviceLookup found = host.lookupDevice(connectionId, address);
    if (!found.deviceFound)
        return;
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = found.device.serverSerial;
    toggle.serverName = found.connection.serverName;
    toggle.serverInterfaceName = found.connection.interfaceName;
    toggle.idProduct = found.device.idProduct;
    toggle.idVendor = found.device.idVendor;
    toggle.address = found.device.address;
    toggle.connectionId = found.device.connectionId;
    toggle.state = found.device.state;
    postEvent(eventId, toggle);
}

void DeviceUse::handleAutoUseServerByName(wxThreadEvent& event)
{
    const wxString name = event.GetString();
    for (const ConnectionSnapshot& c : host.snapshotConnections()) {
        if (c.connection.serverName != name)
            continue;
        // The device fields keep their defaults, as the hub handler reads only the three server
        // fields.
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = c.connection.serverSerial;
        toggle.serverName = c.connection.serverName;
        toggle.serverInterfaceName = c.connection.interfaceName;
        postEvent(EVT_TOGGLE_AUTO_USE_HUB, toggle);
        // One event only: it flips the rule, so a second connection with the same name could
        // switch it straight off again.
        return;
    }
}
