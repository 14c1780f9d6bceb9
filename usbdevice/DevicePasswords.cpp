// Saved device passwords. Only digest forms are kept, and none of them, nor any typed
// password, is ever written to a log.
#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "usbdevice/DeviceUse.h"
#include "usbdevice/PasswordDigest.h"

using namespace devicekeys;

namespace {
constexpr const char* kPresavedPasswordsKey = "/General/PresavedPasswords";
// A password demand less than this long after a saved entry was sent counts as a refusal of that
// entry.
constexpr int64_t kQuickRejectionMs = 2000;
}

// Returns the saved digest form for a device. The result is empty when no list is stored, the
// connection is unknown or its server part is empty.
wxString DeviceUse::getPresavedPassword(uint32_t address, uint16_t connectionId)
{
    wxString stored;
    if (!host.settings().configReadString(kPresavedPasswordsKey, stored))
        return wxString();
    DeviceLookup found = host.lookupDevice(connectionId, address);
    if (!found.connectionFound)
        return wxString();
    wxString part = serverPartOf(found.connection);
    if (part.empty())
        return wxString();
    return PresavedPasswordList(stored).find(presavedPasswordKey(part, address));
}

// Handles three requests: a non-empty text is a new password to hold, an empty text with address
// and connection both 0 clears everything saved and pending, and an empty text for one device
// forgets that device's entry.
void DeviceUse::handleSaveDevicePassword(wxThreadEvent& event)
{
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    if (!p->string.empty()) {
        wxString digest = passwordDigestForm(p->string);
        // A device has at most one pending entry, so a password typed again replaces the earlier
        // one. The digest stays in memory until rememberPasswordOnSuccess stores it.
        for (PendingPassword& pending : pendingDevicePasswords) {
            if (pending.address == p->address && pending.connectionId == p->connectionId) {
                pending.digestForm = digest;
                return;
            }
        }
        pendingDevicePasswords.push_back({p->address, p->connectionId, digest});
        return;
    }
    if (p->address == 0 && p->connectionId == 0) {
        host.settings().configWriteString(kPresavedPasswordsKey, "");
        pendingDevicePasswords.clear();
        return;
    }
    forgetSavedPassword(p->address, p->connectionId);
}

// Removes both the pending and the stored password of a device. The pending one goes first because
// it needs no lookup and so is dropped even when the connection is gone.
void DeviceUse::forgetSavedPassword(uint32_t address, uint16_t connectionId)
{
    for (auto it = pendingDevicePasswords.begin(); it != pendingDevicePasswords.end(); ++it) {
        if (it->address == address && it->connectionId == connectionId) {
            pendingDevicePasswords.erase(it);
            break;
        }
    }
    DeviceLookup found = host.lookupDevice(connectionId, address);
    if (!found.connectionFound)
        return;
    wxString part = serverPartOf(found.connection);
    if (part.empty())
        return;
    PresavedPasswordList list(host.settings().configReadString(kPresavedPasswordsKey, ""));
    if (list.remove(presavedPasswordKey(part, address)))
        host.settings().configWriteString(kPresavedPasswordsKey, list.toString());
}

// Moves the pending password of a device into the stored list. Without a pending entry nothing
// changes.
void DeviceUse::rememberPasswordOnSuccess(uint32_t address, uint16_t connectionId)
{
    auto it = pendingDevicePasswords.begin();
    while (it != pendingDevicePasswords.end() && !(it->address == address && it->connectionId == connectionId))
        ++it;
    if (it == pendingDevicePasswords.end())
        return;
    const wxString digest = it->digestForm;
    // Erased before the lookups, so the entry is used up even if one of them fails and cannot be
    // stored by a later success. The digest is copied first because erasing invalidates the
    // iterator.
    pendingDevicePasswords.erase(it);

    DeviceLookup found = host.lookupDevice(connectionId, address);
    if (!found.connectionFound)
        return;
    wxString part = serverPartOf(found.connection);
    if (part.empty())
        return;
    const wxString key = presavedPasswordKey(part, address);
    PresavedPasswordList list(host.settings().configReadString(kPresavedPasswordsKey, ""));
    // The same key and digest are already stored, so neither a duplicate nor a needless write is
    // made.
    if (list.hasPair(key, digest))
        return;
    if (!list.append(key, digest)) {
        // A user part with a comma cannot be stored in the list; the use itself succeeded.
        wxLogMessage("The password of device %u on connection %u cannot be saved (its user name holds a comma)",
                     address, connectionId);
        return;
    }
    host.settings().configWriteString(kPresavedPasswordsKey, list.toString());
}

// Answers a server's demand for a password, with the saved entry if there is one and otherwise by
// asking the user. presavedPasswordSends remembers when each saved entry was sent, which stops a
// refused one from being sent over and over.
void DeviceUse::passwordDemanded(const BindAckEvent& ack)
{
    RequestDevicePasswordPayload ask;
    ask.address = ack.address;
    ask.connectionId = ack.connectionId;
    ask.wrongPassword = ack.result == kBindWrongPassword ? 1 : 0;

    const wxString saved = getPresavedPassword(ack.address, ack.connectionId);
    if (saved.empty()) {
        postEvent(EVT_REQUEST_DEVICE_PASSWORD, ask);
        return;
    }
    const int64_t now = nowMs();
    for (auto it = presavedPasswordSends.begin(); it != presavedPasswordSends.end(); ++it) {
        if (it->connectionId != ack.connectionId || it->address != ack.address)
            continue;
        // With a send at 10000 ms, a demand at 10800 is a refusal (800 < 2000), while one at 13000
        // is taken as a new request and the saved entry is sent again.
        const bool quickRejection = now - it->timeMs < kQuickRejectionMs;
        // The old record goes in either case, as a resend adds a fresh one below. Erasing
        // invalidates the iterator, so the loop must be left by the return or the break.
        presavedPasswordSends.erase(it);
        if (quickRejection) {
            // The server refused the saved entry just sent: forget it and ask the user.
            postEvent(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(ack.address, ack.connectionId, ""));
            postEvent(EVT_REQUEST_DEVICE_PASSWORD, ask);
            return;
        }
        break;
    }
    presavedPasswordSends.push_back({ack.connectionId, ack.address, now});
    postEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(ack.address, ack.connectionId, saved), 1);
    wxLogMessage("Sending presaved password for device %u on connection %u", ack.address,
                 static_cast<unsigned>(ack.connectionId));
}
