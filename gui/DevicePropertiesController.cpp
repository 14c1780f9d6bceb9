/*
 * Shows one device's properties in a modal dialog and keeps them current while it is open.
 * showDevice copies a record, fills the controls and asks the server for the time of binding and
 * of last access; the answers come back as thread events on the application object. The first
 * answer of each kind starts a one-second timer: one counts the binding time locally, the other
 * asks for the last access again. Records and answers count only when address and connection id
 * match, and the dialog ends itself when the device or its connection goes away.
 */
#include "gui/DevicePropertiesController.h"

#include <arpa/inet.h>

#include <algorithm>
#include <tuple>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Translation.h"
#include "gui/DialogTimer.h"

namespace {
// Null when the control is missing or of another type, so the dialog layout can leave a control
// out without breaking the callers.
template <class T>
T* control(wxDialog& dialog, const char* name)
{
    return dynamic_cast<T*>(dialog.FindWindow(XRCID(name)));
}

void setText(wxDialog& dialog, const char* name, const wxString& text)
{
    if (auto* ctrl = control<wxTextCtrl>(dialog, name))
        ctrl->SetValue(text);
}

// An answer with this time, the lowest 32-bit value, leaves the last-access label empty.
constexpr int64_t kUnknownLastAccess = -2147483648LL;
}

wxString deviceInUseText(const DeviceEvent& device)
{
    // A free hub gets no text at all, while a free device gets a sentence.
    if (!device.isInUse())
        return device.isHub() ? wxString() : translate("NO_ONE_IS_USING_THIS_DEVICE");
    if (device.connectionUUID == device.boundConnectionUUID)
        return translate("YOU_ARE_USING_THIS_DEVICE");
    // Has to come before the lines below, which reveal the user, host and address.
    if (device.hideClientInfo)
        return translate("DEVICE_INUSE_ELSEWHERE");
    wxString text = "This device is being used by:\n\n";
    if (!device.clientId.empty())
        text += "USER: " + device.clientId + "\n";
    if (!device.boundClientHostname.empty())
        text += "HOST: " + device.boundClientHostname + "\n";
    char buffer[64] = {};
    const auto& ip4 = device.boundConnectionIp;
    // An IPv4 address of all zeros means the IPv6 field is printed instead.
    if (ip4[0] | ip4[1] | ip4[2] | ip4[3])
        inet_ntop(AF_INET, device.boundConnectionIp.data(), buffer, sizeof(buffer));
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6.data(), buffer, sizeof(buffer));
    text += wxString::Format("IP: %s\n", buffer);
    return text;
}

wxString boundSinceLine(const wxDateTime& since, int64_t seconds)
{
    // The format has no day part, so the hours go on past 23: 90061 seconds read "25:01:01".
    wxTimeSpan span = wxTimeSpan::Milliseconds(wxLongLong(seconds) * 1000);
    return wxString::Format("Since %s %s (%s ago)", since.FormatISODate(), since.FormatISOTime(),
                            span.Format("%H:%M:%S"));
}

DevicePropertiesController::DevicePropertiesController(Application* app, wxWindow* parentWindow,
                                                       const DeviceTreeItemData& record, uint8_t major,
                                                       uint8_t minor, uint8_t revision)
    : parent(parentWindow), device(record), application(app), serverMajor(major), serverMinor(minor),
      serverRevision(revision)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "devicePropertiesDialog");
    showDevice(record);
    // Both timers have the dialog as their owner, so their ticks arrive there and not at this
    // object; onTimer tells them apart by id.
    dialog.Bind(wxEVT_TIMER, &DevicePropertiesController::onTimer, this);
    if (auto* close = control<wxButton>(dialog, "closeButton"))
        close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { endModal(); });
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "renameDeviceLink"))
        link->Bind(wxEVT_HYPERLINK, &DevicePropertiesController::renameDevice, this);
    // Bound on the application object, which outlives this dialog; the destructor has to undo each
    // of these with the same arguments.
    wxTheApp->Bind(wxEVT_THREAD, &DevicePropertiesController::handleDeviceChanged, this, EVT_DEVICE_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &DevicePropertiesController::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &DevicePropertiesController::handleBoundTime, this, EVT_GET_BOUND_TIME_ACK);
    wxTheApp->Bind(wxEVT_THREAD, &DevicePropertiesController::handleLastAccess, this, EVT_GET_LAST_ACCESS_ACK);
}

DevicePropertiesController::~DevicePropertiesController()
{
    // The timers go first, so no tick can arrive while the rest is taken down.
    stopTimers();
    wxTheApp->Unbind(wxEVT_THREAD, &DevicePropertiesController::handleDeviceChanged, this, EVT_DEVICE_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &DevicePropertiesController::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &DevicePropertiesController::handleBoundTime, this, EVT_GET_BOUND_TIME_ACK);
    wxTheApp->Unbind(wxEVT_THREAD, &DevicePropertiesController::handleLastAccess, this, EVT_GET_LAST_ACCESS_ACK);
}

int DevicePropertiesController::run()
{
    dialog.Fit();
    dialog.Centre(wxBOTH);
    int result = dialog.ShowModal();
    // Stopped here and not just in the destructor, so the server is not asked again if the
    // controller outlives its dialog.
    stopTimers();
    return result;
}

void DevicePropertiesController::endModal()
{
    // Device and connection events can arrive while the dialog is not running modally, and
    // EndModal is valid just for a modal dialog.
    if (dialog.IsModal())
        dialog.EndModal(wxID_OK);
}

void DevicePropertiesController::stopTimers()
{
    // Deleting a timer stops it. The null pointers let the answer handlers start new timers when
    // the device is used again.
    delete boundTimer;
    boundTimer = nullptr;
    delete lastAccessTimer;
    lastAccessTimer = nullptr;
}

bool DevicePropertiesController::serverAtLeast(int major, int minor, int revision) const
{
    // Compares major first, then minor, then revision, as numbers: 4.10.0 is at least 4.7.1, but
    // 4.3.7 is not at least 4.3.8.
    return std::make_tuple(int(serverMajor), int(serverMinor), int(serverRevision)) >=
           std::make_tuple(major, minor, revision);
}

void DevicePropertiesController::showDevice(const DeviceTreeItemData& record)
{
    // Copies the record's device part as a whole and the tree's extra fields by name; a new extra
    // field that should follow updates has to be added here. Passing the member itself skips the
    // copy.
    if (&record != &device) {
        static_cast<DeviceEvent&>(device) = record;
        device.osDeviceNames = record.osDeviceNames;
        device.osVideoDevice = record.osVideoDevice;
        device.labelSuffix = record.labelSuffix;
        device.lastEvent = record.lastEvent;
    }
    inUseText = deviceInUseText(device);
    // The line belongs to the previous state; handleBoundTime writes it anew from the next answer.
    sinceLine.clear();
    if (device.isInUse()) {
        // Older servers are not asked, so their devices show the in-use text without a start time.
        // Last access needs 4.7.1 and is not asked for hubs.
        if (serverAtLeast(4, 3, 8))
            postEvent(EVT_GET_BOUND_TIME, AddressConnIdStringPayload(device.address, device.connectionId, ""));
        if (serverAtLeast(4, 7, 1) && !device.isHub())
            postEvent(EVT_GET_LAST_ACCESS, QualifiedAddressPayload(device.address, device.connectionId));
    } else {
        // A free device has no binding time to count and no last access to ask for.
        stopTimers();
    }
    setText(dialog, "nameTextCtrl", device.nickname.empty() ? device.product : device.nickname);
    setText(dialog, "vendorTextCtrl", device.vendor);
    setText(dialog, "productTextCtrl", device.product);
    // Padded to four hexadecimal digits, so 0x12 shows as "0x0012".
    setText(dialog, "vendorIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idVendor)));
    setText(dialog, "productIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idProduct)));
    setText(dialog, "serialTextCtrl", device.deviceSerial.empty() ? wxString("(none)") : device.deviceSerial);
    setText(dialog, "addressTextCtrl", wxString::Format("%u", unsigned(device.address)));
    showInUseLabel();
    if (auto* label = control<wxStaticText>(dialog, "lastAccessedTimeLabel"))
        label->SetLabel(wxString());
    // A hub with a container id hides its product, product id and address rows. Show runs in both
    // cases, so the rows return if a later record no longer meets the condition.
    const bool hideRows = device.isHub() && !isAllZero(device.containerID);
    for (const char* name : {"productLabel", "productTextCtrl", "productIdLabel", "productIdTextCtrl", "addressLabel",
                             "addressTextCtrl"})
        if (wxWindow* window = dialog.FindWindow(XRCID(name)))
            window->Show(!hideRows);
}

void DevicePropertiesController::showInUseLabel()
{
    if (auto* label = control<wxStaticText>(dialog, "inUseLabel"))
        label->SetLabel(sinceLine.empty() ? inUseText : inUseText + "\n" + sinceLine);
}

void DevicePropertiesController::handleBoundTime(wxThreadEvent& event)
{
    // Skipped first, before any return, so other handlers of the same event still get it.
    event.Skip();
    auto answer = payloadOf<QuafliedAddressTimePayload>(event);
    // Answers about other devices, or arriving after the device was freed, are not ours.
    if (!answer || answer->address != device.address || answer->connectionId != device.connectionId ||
        !device.isInUse())
        return;
    // A server cannot move the start before the epoch or past now.
    boundSeconds = std::max<int64_t>(0, std::min<int64_t>(answer->time, int64_t(1) << 40));
    // The start is worked out once per answer. The timer advances just the seconds, so the shown
    // start stays put while the "ago" part grows.
    boundSince = wxDateTime::UNow() - wxTimeSpan::Milliseconds(wxLongLong(boundSeconds) * 1000);
    sinceLine = boundSinceLine(boundSince, boundSeconds);
    showInUseLabel();
    dialog.Fit();
    // A later answer corrects the count but reuses the running timer; a second one would count two
    // seconds per tick.
    if (!boundTimer) {
        boundTimer = new DialogTimer(&dialog, kBoundTimerId);
        boundTimer->Start(1000);
    }
}

void DevicePropertiesController::handleLastAccess(wxThreadEvent& event)
{
    event.Skip();
    auto answer = payloadOf<QuafliedAddressTimePayload>(event);
    if (!answer || answer->address != device.address || answer->connectionId != device.connectionId ||
        !device.isInUse())
        return;
    wxString text;
    // An unknown time blanks the label, yet the timer below still starts, so a time that becomes
    // known later is shown.
    if (answer->time != kUnknownLastAccess)
        text = wxString::Format("Last accessed %d sec ago", int32_t(answer->time));
    if (auto* label = control<wxStaticText>(dialog, "lastAccessedTimeLabel"))
        label->SetLabel(text);
    dialog.Fit();
    if (!lastAccessTimer) {
        lastAccessTimer = new DialogTimer(&dialog, kLastAccessTimerId);
        lastAccessTimer->Start(1000);
    }
}

void DevicePropertiesController::onTimer(wxTimerEvent& event)
{
    // The binding time grows evenly and is counted here without the server. The last access can
    // change at any moment, so each tick asks again and handleLastAccess shows the answer.
    if (event.GetId() == kBoundTimerId) {
        ++boundSeconds;
        sinceLine = boundSinceLine(boundSince, boundSeconds);
        showInUseLabel();
        // The text may have become wider, so the dialog is fitted again.
        dialog.Fit();
    } else if (event.GetId() == kLastAccessTimerId) {
        postEvent(EVT_GET_LAST_ACCESS, QualifiedAddressPayload(device.address, device.connectionId));
    }
}

void DevicePropertiesController::renameDevice(wxHyperlinkEvent&)
{
    // Sends everything the nickname prompt needs to know about the device and changes nothing
    // here; a new name shows up once a changed record passes through handleDeviceChanged.
    DisplayNicknameChangeDialogPayload payload;
    payload.initialText = device.nickname;
    payload.prompt = translate("PLEASE_ENTER_NICKNAME_FOR_DEVICE");
    payload.deviceSerial = device.deviceSerial;
    payload.connectionId = device.connectionId;
    payload.address = device.address;
    payload.idVendor = device.idVendor;
    payload.idProduct = device.idProduct;
    // A device marked with a bad serial is flagged to be identified by its address alone.
    payload.byAddressOnly = device.badSerial ? 1 : 0;
    payload.parent = parent;
    postEvent(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, payload);
}

void DevicePropertiesController::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    auto record = payloadOf<DeviceEvent>(event);
    if (!record || record->address != device.address || record->connectionId != device.connectionId)
        return;
    // State 0 ends the dialog before the record is merged, so the last properties stay on display
    // until it closes.
    if (record->state == 0) {
        endModal();
        return;
    }
    device.update(*record);
    DeviceTreeItemData copy(device);
    // Redoes all texts and asks for both times again, since the user of the device may have
    // changed.
    showDevice(copy);
    dialog.Fit();
}

void DevicePropertiesController::handleConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    auto record = payloadOf<ConnectionEvent>(event);
    // Once the connection is closed, the dialog ends for every device that belonged to it.
    if (record && record->connectionId == device.connectionId && record->state == kConnectionClosed)
        endModal();
}
