// Short questions about devices, the main window's key commands and the device password
// prompt. Every answer leaves as a thread event; the device is looked up again after each
// modal question, since records keep arriving while it is open.
#include <algorithm>

#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/toplevel.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/ServerKeys.h"
#include "core/Translation.h"
#include "core/Utilities.h"
#include "gui/DeviceTreeModel.h"
#include "gui/GUIController.h"
#include "gui/MainFrame.h"
#include "gui/QXTextEntryDialog.h"
#include "gui/QXTreeCtrl.h"
#include "gui/SaveablePasswordDialog.h"
#include "gui/ServerText.h"
#include "usbdevice/DeviceKeys.h"
#include "usbdevice/PasswordDigest.h"

namespace {
// Password requests waiting behind an open dialog; a flood beyond this is dropped.
constexpr size_t kMaxQueuedPasswordRequests = 16;

bool inUse(const DeviceEvent& d)
{
    return (d.state & kDeviceInUse) != 0;
}

wxString versionText(const ConnectionEvent& c)
{
    return wxString::Format("%u.%u.%u", unsigned(c.serverMajor), unsigned(c.serverMinor), unsigned(c.serverRevision));
}

// Posts the message instead of opening a box, so the caller's loop carries on without waiting for
// the user.
void showMessage(const wxString& text, long style)
{
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

// A window handed over in an event is used only while it is still one of ours.
wxWindow* liveTopLevel(wxWindow* window, wxWindow* fallback)
{
    // The pointer is only compared, never dereferenced, so a window destroyed in the meantime does
    // no harm here; null ends up at the fallback as well.
    for (wxWindow* w : wxTopLevelWindows)
        if (w == window)
            return window;
    return fallback;
}
}

// Asks one question per selected device. A device that is gone, in use or declined is skipped, and
// the rest are still asked about.
void GUIController::askIgnoreDevice()
{
    for (const DeviceTreeItemData& selected : selectedDevices()) {
        const DeviceTreeItemData* d = liveDevice(selected.connectionId, selected.address);
        if (!d)
            continue;
        if (inUse(*d)) {
            showMessage(translate("STOP_USING_BEFORE_IGNORE_MSG"), wxOK | wxICON_ERROR);
            continue;
        }
        wxTreeItemId serverItem = model->findServerItem(d->connectionId);
        ConnectionTreeItemData* server = serverItem.IsOk() ? model->serverData(serverItem) : nullptr;
        if (!server)
            continue;
        // Filled in before the question, because d and server point into the tree and may be stale
        // once the dialog has run.
        IgnoreDevicePayload p;
        p.idVendor = d->idVendor;
        p.idProduct = d->idProduct;
        p.connectionId = d->connectionId;
        p.deviceSerial = d->deviceSerial;
        const uint32_t address = d->address;
        int answer;
        // An old server, or a device without a serial, gets the plain question about vendor and
        // product; only otherwise is there a choice to ignore one single device.
        if (compareVersions(versionText(*server), "3.6.7") || d->deviceSerial.empty()) {
            wxMessageDialog dialog(mainFrame.get(),
                                   wxString::Format(translate("IGNORE_DEVICE_QUESTION"), p.idVendor, p.idProduct),
                                   kDisplayName, wxYES_NO | wxICON_QUESTION | wxCENTRE);
            answer = dialog.ShowModal();
            if (answer != wxID_YES)
                continue;
            p.qualifyBySerial = false;
        } else {
            wxMessageDialog dialog(mainFrame.get(),
                                   wxString::Format(translate("SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"), p.idVendor,
                                                    p.idProduct, boundedText(p.deviceSerial, 80)),
                                   kDisplayName, wxYES_NO | wxCANCEL | wxICON_QUESTION | wxCENTRE | wxCANCEL_DEFAULT);
            // The Yes result means all devices of this vendor and product, the No result just the
            // one with this serial, hence qualifyBySerial is true for wxID_NO.
            dialog.SetYesNoCancelLabels(translate("IGNORE_ALL_BUTTON_LABEL"), translate("IGNORE_JUST_THIS_BUTTON_LABEL"),
                                        translate("CANCEL_BUTTON_LABEL"));
            answer = dialog.ShowModal();
            if (answer != wxID_YES && answer != wxID_NO)
                continue;
            p.qualifyBySerial = answer == wxID_NO;
        }
        // Gone, or taken into use, while the question was open: nothing to ignore.
        const DeviceTreeItemData* now = liveDevice(p.connectionId, address);
        if (!now || inUse(*now))
            continue;
        postEvent(EVT_IGNORE_DEVICE_REQUEST, p);
    }
}

// Prompts separately for each selected device, offering the text entered last. Cancel skips only
// the current device.
void GUIController::askCustomEvent()
{
    for (const DeviceTreeItemData& d : selectedDevices()) {
        QXTextEntryDialog prompt(mainFrame.get(), translate("PLEASE_ENTER_CUSTOM_EVENT"), kDisplayName, lastCustomEvent,
                                 wxOK | wxCANCEL);
        if (prompt.ShowModal() != wxID_OK)
            continue;
        const wxString text = prompt.GetValue();
        // Remembered even if the device has gone by now, so the text is offered again next time.
        lastCustomEvent = text;
        if (!liveDevice(d.connectionId, d.address))
            continue;
        postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(d.address, d.connectionId, text));
    }
}

void GUIController::handleDisplayNicknameChangeDialog(wxThreadEvent& event)
{
    auto n = payloadOf<DisplayNicknameChangeDialogPayload>(event);
    if (!n)
        return;
    QXTextEntryDialog prompt(liveTopLevel(n->parent, mainFrame.get()), boundedText(n->prompt, 1024), kDisplayName,
                             n->initialText, wxOK | wxCANCEL);
    if (prompt.ShowModal() != wxID_OK)
        return;
    const wxString text = prompt.GetValue();
    // A comma rejects the whole change; the user is told but not asked again.
    if (text.Find(',') != wxNOT_FOUND) {
        showMessage(translate("NICKNAME_COMMA_ERROR"), wxOK | wxICON_EXCLAMATION);
        return;
    }
    // Either the request or the configuration can demand a nickname tied to the address alone. In
    // that case the event carries 0xFFFF for vendor and product and no serial.
    const bool byDevice = !n->byAddressOnly && !app->configReadBool("/General/QualifyNicknameByAddress", false);
    if (byDevice)
        postEvent(EVT_SET_DEVICE_NICKNAME,
                  SetDeviceNicknamePayload(n->address, n->connectionId, n->idVendor, n->idProduct, n->deviceSerial, text));
    else
        postEvent(EVT_SET_DEVICE_NICKNAME,
                  SetDeviceNicknamePayload(n->address, n->connectionId, 0xFFFF, 0xFFFF, wxString(), text));
}

// Keys acted on here mostly return without Skip, so the focused control does not see them; unknown
// keys reach the Skip at the end and work as usual.
void GUIController::handleKeyDown(wxKeyEvent& event)
{
    const int code = event.GetKeyCode();
    if (code == WXK_F10 && event.ShiftDown()) {
        wxTreeItemId focused = tree->GetFocusedItem();
        // With nothing focused the root menu opens.
        showPopupMenu(focused.IsOk() ? focused : tree->GetRootItem());
        return;
    }
    // 67 is the character code of C, so this is Alt+C.
    if (event.GetUnicodeKey() == 67 && event.AltDown()) {
        wxTextEntryDialog prompt(mainFrame.get(), "Please enter a custom command", kDisplayName, "", wxOK | wxCANCEL);
        if (prompt.ShowModal() == wxID_OK)
            postEvent(EVT_CUSTOM_COMMAND, StringPayload(prompt.GetValue()));
        return;
    }
    // 68 is D. Unlike Alt+C, this key is also passed on after the event is posted.
    if (event.AltDown() && event.GetUnicodeKey() == 68) {
        postEvent(EVT_TOGGLE_DEBUG_MODE);
        event.Skip();
        return;
    }
    // Only Shift+F9 clears the focused device's password; plain F9 goes on to the control.
    if (code == WXK_F9) {
        if (!event.ShiftDown()) {
            event.Skip();
            return;
        }
        wxTreeItemId focused = tree->GetFocusedItem();
        DeviceTreeItemData* d = focused.IsOk() ? model->deviceData(focused) : nullptr;
        wxString stored;
        if (!d || !app->configReadString("/General/PresavedPasswords", stored))
            return;
        // Keys are compared whole: "S.1" must not match inside "S.15" or a digest.
        const wxString key = devicekeys::presavedPasswordKey(
            serverKeyOf(d->serverName, d->serverSerial, d->serverInterfaceName), d->address);
        // Without a stored entry for this device there is nothing to clear, so neither the event
        // nor the message is sent.
        if (!PresavedPasswordList(stored).hasKey(key))
            return;
        postEvent(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(d->address, d->connectionId, ""));
        showMessage(translate("THIS_DEVICE_PASSWORD_CLEARED"), wxOK | wxICON_INFORMATION);
        return;
    }
    if (code == WXK_F8) {
        if (!event.ShiftDown()) {
            event.Skip();
            return;
        }
        // The save event also serves as the clear request: Shift+F9 names one device, while
        // address 0 on connection 0 stands for all of them.
        postEvent(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(0, 0, ""));
        showMessage(translate("ALL_DEVICE_PASSWORD_CLEARED"), wxOK | wxICON_INFORMATION);
        return;
    }
    event.Skip();
}

// Queues the request and starts the dialog loop unless one is already running. Requests are
// identified by address and connection.
void GUIController::handleRequestDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    auto ask = payloadOf<RequestDevicePasswordPayload>(event);
    if (!ask)
        return;
    // The request being shown stays in the queue until its dialog closes, so a repeat of it is
    // dropped here too. It also counts towards the limit below.
    for (const RequestDevicePasswordPayload& q : passwordRequests)
        if (q.address == ask->address && q.connectionId == ask->connectionId)
            return;
    if (passwordRequests.size() >= kMaxQueuedPasswordRequests) {
        wxLogMessage("Too many device password requests at once; the request for device %u on connection %u "
                     "is dropped", unsigned(ask->address), unsigned(ask->connectionId));
        return;
    }
    passwordRequests.push_back(*ask);
    // A request arriving inside an open dialog's modal loop waits its turn, so the dialogs
    // come one after another in arrival order instead of stacking up.
    if (!passwordDialogOpen)
        showNextPasswordRequest();
}

// Works through the queue until it is empty, including requests added while a dialog is open. The
// flag stays set for the whole loop, so those only get queued and do not start a second loop.
void GUIController::showNextPasswordRequest()
{
    passwordDialogOpen = true;
    while (!passwordRequests.empty()) {
        // Copied, because the entry is popped before the answer is sent.
        const RequestDevicePasswordPayload ask = passwordRequests.front();
        wxTreeItemId serverItem = model->findServerItem(ask.connectionId);
        ConnectionTreeItemData* server = serverItem.IsOk() ? model->serverData(serverItem) : nullptr;
        // The connection has gone, so there is nobody to answer and the user is not bothered.
        if (!server) {
            passwordRequests.pop_front();
            continue;
        }
        // Worked out before the dialog opens, since server may be stale afterwards.
        const bool oldServer = compareVersions(versionText(*server), "4.1.9");
        const bool hideRemember = app->configReadBool("/General/HideSaveDevicePasswordCheckbox", false);
        wxString answer;
        bool remember = false;
        {
            // The wrong-password hint is held back for old servers.
            SaveablePasswordDialog dialog(mainFrame.get(), getClientIdentity(*app), ask.wrongPassword && !oldServer,
                                          hideRemember);
            dialog.run();
            answer = dialog.answer(oldServer);
            // With the checkbox hidden, nothing is ever remembered.
            remember = dialog.remember() && !hideRemember;
        }
        // New requests are added at the back, so the front is still the one just asked about.
        passwordRequests.pop_front();
        // An empty answer is neither saved nor sent.
        if (answer.empty())
            continue;
        if (remember)
            postEvent(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(ask.address, ask.connectionId, answer));
        postEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(ask.address, ask.connectionId, answer), 0);
    }
    passwordDialogOpen = false;
}
