/*
 * Lets the user switch the capture format of one card in a modal dialog loaded from the XRC
 * resource. The constructor stores each format's key in its choice item as decimal text, and
 * selectedKey turns the selected item back into that key. A pick posts the key straight away,
 * while the configuration is written only in handleOK, which runs when the window is closed. Both
 * ways out end the dialog through endModal.
 */
#include "kvmip/viewer/KVMSettings.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Translation.h"
#include "kvmip/KvmResource.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/viewer/KVMPanel.h"

KVMSettings::KVMSettings(Application& application, wxWindow* viewer, uint64_t activeFormatKey,
                         const std::vector<VideoFormatEntry>& formats, const OsDeviceBoundEventPayload& captureDevice)
    : application(application), captureDevice(captureDevice)
{
    // The window's KVM component loads the resource at start; a viewer opened without it
    // still gets its dialog.
    loadKvmResource(currentLanguage());
    dialog = wxXmlResource::Get()->LoadDialog(viewer, "KVMSettingsDialog");
    if (!dialog) {
        wxLogError("Cannot load the KVM settings dialog");
        return;
    }
    dialog->SetTitle((viewer ? viewer->GetLabel() : wxString()) + " " + KVMIP::getText("SETTINGS_LABEL"));
    // A control absent from the resource gives null here, which is why both pointers are tested
    // wherever they are used.
    formatChoice = XRCCTRL(*dialog, "formatChoice", wxChoice);
    rememberCheckBox = XRCCTRL(*dialog, "rememberResolutionCheckBox", wxCheckBox);
    if (formatChoice) {
        formatChoice->SetSelection(wxNOT_FOUND);
        for (const VideoFormatEntry& entry : formats) {
            const uint64_t key = videoFormatKey(entry);
            // The choice owns the client object and frees it with the item. The cast makes the
            // argument match %llu whatever type uint64_t is on the platform.
            const int item = formatChoice->Append(formatLabel(entry),
                                                  new wxStringClientData(wxString::Format("%llu", (unsigned long long)key)));
            // If no entry has the active key, the choice stays without a selection. SetSelection
            // sends no wxEVT_CHOICE, so filling the dialog does not restart the stream.
            if (key == activeFormatKey)
                formatChoice->SetSelection(item);
        }
        formatChoice->Bind(wxEVT_CHOICE, &KVMSettings::handleFormatChoice, this);
    }
    if (rememberCheckBox)
        rememberCheckBox->SetValue(false);
    // The hook sees a key before the focused control does, so Enter and Escape end the dialog even
    // while the choice has the focus.
    dialog->Bind(wxEVT_CHAR_HOOK, &KVMSettings::handleCharHook, this);
    dialog->Bind(wxEVT_CLOSE_WINDOW, &KVMSettings::handleOK, this);
    dialog->Fit();
    dialog->Centre(wxBOTH);
}

KVMSettings::~KVMSettings()
{
    // The weak reference is null if the viewer has already taken the dialog with it.
    if (dialog)
        dialog->Destroy();
}

int KVMSettings::showModal()
{
    if (!dialog)
        return 0;
    return dialog->ShowModal();
}

wxString KVMSettings::formatLabel(const VideoFormatEntry& entry)
{
    // A 1920 by 1080 entry at 30 frames reads "1920x1080 x 30fps".
    return wxString::Format("%ux%u x %ufps", unsigned(entry.width), unsigned(entry.height), unsigned(entry.fps));
}

wxString KVMSettings::rememberedFormatKey(const OsDeviceBoundEventPayload& device)
{
    // The key the video panel reads the choice back from.
    return videoFormatSettingKey(device);
}

bool KVMSettings::selectedKey(uint64_t& key) const
{
    if (!formatChoice)
        return false;
    const int item = formatChoice->GetSelection();
    if (item == wxNOT_FOUND)
        return false;
    auto* data = dynamic_cast<wxStringClientData*>(formatChoice->GetClientObject(unsigned(item)));
    unsigned long long value = 0;
    // The key is written only after the whole text has parsed, so a false result leaves the
    // caller's variable untouched.
    if (!data || !data->GetData().ToULongLong(&value, 10))
        return false;
    key = value;
    return true;
}

void KVMSettings::handleFormatChoice(wxCommandEvent&)
{
    uint64_t key = 0;
    if (selectedKey(key))
        postEvent(EVT_KVM_SET_RESOLUTION, KVMIPSetResolutionPayload(captureDevice.connectionId, captureDevice.address, key));
}

void KVMSettings::handleOK(wxCloseEvent&)
{
    uint64_t key = 0;
    // Without a tick or a selection, the format stored earlier stays as it is.
    if (rememberCheckBox && rememberCheckBox->IsChecked() && selectedKey(key))
        application.configWriteString(rememberedFormatKey(captureDevice), wxString(savedVideoFormatText(key)));
    // The event is not skipped, so the default close handling does not run; the dialog object
    // lives on until the destructor.
    endModal(kClosedResult);
}

void KVMSettings::handleCharHook(wxKeyEvent& event)
{
    const int code = event.GetKeyCode();
    if (code == WXK_ESCAPE || code == WXK_RETURN) {
        endModal(0);
        return;
    }
    event.Skip();
}

void KVMSettings::endModal(int result)
{
    // EndModal is valid only inside ShowModal, and a dialog that was built but never run can still
    // receive these events.
    if (dialog && dialog->IsModal())
        dialog->EndModal(result);
}
