// Custom device events and hook definitions.
#include <wx/log.h>

#include "core/AppPayloads.h"

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "usbdevice/DeviceUse.h"

using clienthooks::CustomAction;

// Turns a text typed for a device into the event that carries it out. The device must still be
// found by lookupDevice, since its ids and serial feed classifyCustomEvent; otherwise the text is
// dropped without a log line.
void DeviceUse::handleCustomDeviceEvent(wxThreadEvent& event)
{
    // Skipping comes before the early returns, so other handlers of the event also get it when
    // this one does nothing.
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    DeviceLookup found = host.lookupDevice(p->connectionId, p->address);
    if (!found.deviceFound)
        return;
    const DeviceEvent& d = found.device;
    const QualifiedAddressPayload device(d.address, d.connectionId);
    auto r = clienthooks::classifyCustomEvent(p->string, d.idVendor, d.idProduct, d.address, d.serverSerial);
    switch (r.action) {
    case CustomAction::PowerCyclePort: postEvent(EVT_POWER_CYCLE_PORT, device); break;
    case CustomAction::ClaimPort: postEvent(EVT_CLAIM_PORT, device); break;
    case CustomAction::ReleasePort: postEvent(EVT_RELEASE_PORT, device); break;
    case CustomAction::AutoprobeOff: postEvent(EVT_AUTOPROBE_OFF, device); break;
    case CustomAction::AutoprobeOn: postEvent(EVT_AUTOPROBE_ON, device); break;
    case CustomAction::PortOn:
    case CustomAction::PortOff: {
        PortPowerControlPayload power;
        power.address = d.address;
        power.connectionId = d.connectionId;
        // Both port actions share this branch, and only the on value tells them apart: 1 for
        // PortOn, 0 for PortOff.
        power.on = r.action == CustomAction::PortOn ? 1 : 0;
        postEvent(EVT_PORT_POWER_CONTROL, power);
        break;
    }
    case CustomAction::EditHook:
        postEvent(EVT_EDIT_CLIENT_EVENT_HOOK, AddressConnIdStringPayload(d.address, d.connectionId, r.text));
        break;
    case CustomAction::SendToServer:
        postEvent(EVT_SEND_CUSTOM_EVENT, AddressConnIdStringPayload(d.address, d.connectionId, r.text));
        break;
    case CustomAction::Drop:
        wxLogError("Custom event for device %u on connection %u dropped: %s", d.address,
                   static_cast<unsigned>(d.connectionId), r.text);
        break;
    }
}

// Applies a hook definition to the configuration: parseHookDefinition decides whether it is valid
// and whether the key is deleted or written.
void DeviceUse::handleEditClientEventHook(wxThreadEvent& event)
{
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    clienthooks::HookDefinition def = clienthooks::parseHookDefinition(p->string);
    if (!def.valid) {
        // Only a text with "=" counts as an attempted definition worth an error line; one without
        // it is ignored silently.
        if (p->string.Contains("="))
            wxLogError("Event hook definition refused: %s", def.error);
        return;
    }
    if (def.remove) {
        host.deleteSetting(def.configKey);
        wxLogMessage("Removed event hook %s", def.configKey);
    } else {
        host.settings().configWriteString(def.configKey, def.command);
        // The log line names the key only, leaving the command text out of the log.
        wxLogMessage("Set event hook %s", def.configKey);
    }
}

// Joins the last capture thread, if there is one. After the join the thread is no longer joinable,
// so calling this again does nothing.
void DeviceUse::waitForCapture()
{
    if (captureThread.joinable())
        captureThread.join();
}

// Starts the log capture on its own thread, because captureDebugLog sleeps for a second and reads
// a whole log. The result is reported through a posted message box event.
void DeviceUse::handleDebugCaptureFinished(wxThreadEvent&)
{
    // Assigning to a std::thread that is still joinable ends the program, so an earlier capture is
    // joined first. The caller blocks here until that one is done.
    waitForCapture();
    const std::string marker(host.debugMarker().utf8_str());
    const DebugCapturePaths paths = capturePaths;
    // The marker and the paths are captured by value, so the thread never touches this object
    // while it runs.
    captureThread = std::thread([marker, paths] {
        std::string error;
        int lines = captureDebugLog(marker, paths, error);
        const wxString file = wxString::FromUTF8(paths.output);
        // A negative count means the file could not be written; zero means it was written but is
        // empty.
        if (lines < 0) {
            postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                      MessageBoxEvent(wxString::Format("Debugging information could not be written to %s: %s", file,
                                                       wxString::FromUTF8(error)),
                                      wxOK | wxICON_ERROR));
        } else if (lines == 0) {
            postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                      MessageBoxEvent(wxString::Format("No debugging information was found in the system log; %s is "
                                                       "empty",
                                                       file),
                                      wxOK | wxICON_EXCLAMATION));
        } else {
            postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                      MessageBoxEvent("Debugging information can be found on this machine in " + file,
                                      wxOK | wxICON_INFORMATION));
        }
    });
}
