/*
 * Shows one server's properties in a modal dialog, with links to rename it, switch Skyloom and
 * open related windows. The constructor fills the fields from a tree item; later configuration
 * events pass through the same showServerConfig. Toggling and renaming just post requests, and
 * their outcome appears when such an event comes back. Two timers share the refresh handler: one
 * counts connected time each second, the other limits the wait for a Skyloom status. The dialog
 * ends itself when its connection closes.
 */
#include "gui/ServerPropertiesController.h"

#include <algorithm>
#include <cstring>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/time.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Translation.h"
#include "core/Utilities.h"
#include "gui/DialogTimer.h"
#include "gui/TreeItemData.h"

namespace {
const char* const kSkyloomInfoUrl = "https://www.quorvex.com/skyloom";

template <class T>
T* control(wxDialog& dialog, const char* name)
{
    // Null when the control is absent or of another type, so callers test the result before use.
    return dynamic_cast<T*>(dialog.FindWindow(XRCID(name)));
}

wxString base58(const uint8_t* data, size_t size)
{
    // Ample for both uses: 16 bytes need at most 22 base58 characters and 4 bytes at most 6, plus
    // the terminator.
    char out[64];
    if (!base58Encode(data, size, out, sizeof(out)))
        return wxString();
    return wxString::FromAscii(out);
}

template <class T>
void showIf(T* window, bool show)
{
    if (window)
        window->Show(show);
}

// A read-only field keeps its resource width whatever it holds: widen it to show its whole
// text, but no further than keeps the dialog on the screen. The tip holds the whole text
// either way, and the field scrolls and selects as usual.
void showWholeText(wxTextCtrl* field, const wxString& text)
{
    field->SetValue(text);
    field->SetToolTip(text);
    // The limit is two thirds of the screen width, for example 1280 of 1920 pixels.
    const int widest = wxSystemSettings::GetMetric(wxSYS_SCREEN_X, field) * 2 / 3;
    // Adds the field's own borders and margins to the bare text width.
    const int needed = field->GetSizeFromTextSize(field->GetTextExtent(text).x).x;
    const int width = std::min(needed, widest);
    // The field can grow but never shrinks below the minimum it already has.
    if (width > field->GetMinSize().x)
        field->SetMinSize(wxSize(width, field->GetMinSize().y));
}
}

wxString serverStateText(int32_t state, bool error)
{
    const char* suffix = error ? " (error)" : "";
    // The connecting bit is tested first and wins over the others. Zero, negative values and
    // states without a known bit also end up as "Connecting" through the last line.
    if (state & kConnectionConnecting)
        return wxString::Format("Connecting%s", suffix);
    // Tested before bit 1, so a state with both bits reads "Logged in".
    if (state > 0 && (state & kConnectionLoggedInBit))
        return wxString::Format("Logged in%s", suffix);
    if (state > 0 && (state & 1))
        return wxString::Format("Connected%s", suffix);
    return wxString::Format("Connecting%s", suffix);
}

wxString skyloomAddressText(const Id16& id, const Bytes4& pin)
{
    // Joins the halves with the dash at which isValidSkyloomAddress splits them; a half that
    // cannot be encoded is left empty.
    return base58(id.data(), id.size()) + "-" + base58(pin.data(), pin.size());
}

ServerPropertiesController::ServerPropertiesController(Application* app, wxWindow* parent,
                                                       const ConnectionTreeItemData& server)
    : application(app)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "serverPropertiesDialog");
    // Bound without an id, so both timers arrive in refresh, which tells them apart by their ids.
    dialog.Bind(wxEVT_TIMER, &ServerPropertiesController::refresh, this);
    if (auto* close = control<wxButton>(dialog, "closeButton"))
        close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { endModal(); });
    // A wxHyperlinkCtrl opens its URL in the browser when the event goes unhandled. These handlers
    // do not call Skip, so the links act as buttons.
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "skyloomLink"))
        link->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::toggleSkyloom, this);
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "renameServerLink"))
        link->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::renameServer, this);
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "latencyLink"))
        link->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::openLatency, this);
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "manageIgnoresLink"))
        link->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::openManageIgnores, this);
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "skyloomLabelLink"))
        link->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::openSkyloomInfo, this);
    if (auto* link = control<wxHyperlinkCtrl>(dialog, "skyloomStatusLink"))
        link->Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent&) {});  // status text only; never a browser
    // These three bindings are on the application object and need their exact counterparts in the
    // destructor.
    wxTheApp->Bind(wxEVT_THREAD, &ServerPropertiesController::handleServerConfigChanged, this, EVT_SERVER_CONFIG_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &ServerPropertiesController::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &ServerPropertiesController::switchSkyloomOff, this, EVT_SERVER_PROPERTIES_TOGGLE_SKYLOOM);

    refreshTimer = new DialogTimer(&dialog, kRefreshTimerId);
    refreshTimer->Start(1000);
    // Created but not started; showServerConfig may start it, so it must exist before the call at
    // the end of this constructor.
    skyloomTimer = new DialogTimer(&dialog, kSkyloomTimerId);

    // Set before the fields are filled, because addressText uses it to ask the application about
    // this connection.
    connectionId = server.connectionId;
    const bool connecting = (server.state & kConnectionConnecting) != 0;
    if (auto* text = control<wxTextCtrl>(dialog, "stateTextCtrl"))
        text->SetValue(serverStateText(server.state, server.error));
    // Any state other than exactly 1 or connecting leaves both links as the resource defines them.
    if (!connecting && server.state == 1) {
        showIf(control<wxHyperlinkCtrl>(dialog, "renameServerLink"), true);
        showIf(control<wxHyperlinkCtrl>(dialog, "latencyLink"), true);
    } else if (connecting) {
        showIf(control<wxHyperlinkCtrl>(dialog, "renameServerLink"), false);
        showIf(control<wxHyperlinkCtrl>(dialog, "latencyLink"), false);
    }
    // A connect time of zero stands for not connected. Version, duration and serial are then
    // blank, and the blank duration also keeps refresh from counting.
    const bool connected = server.connectedTime != 0;
    if (auto* text = control<wxTextCtrl>(dialog, "versionTextCtrl"))
        text->SetValue(connected ? wxString::Format("%d.%d.%d", server.serverMajor, server.serverMinor,
                                                    server.serverRevision)
                                 : wxString());
    if (auto* text = control<wxTextCtrl>(dialog, "connectedForTextCtrl"))
        text->SetValue(connected ? wxString::Format("%lld sec", (long long)(wxGetLocalTime() - server.connectedTime))
                                 : wxString());
    if (auto* text = control<wxTextCtrl>(dialog, "connectionIdTextCtrl"))
        text->SetValue(wxString::Format("%u", unsigned(connectionId)));
    if (auto* text = control<wxTextCtrl>(dialog, "addressTextCtrl"))
        showWholeText(text, addressText(server));
    if (auto* text = control<wxTextCtrl>(dialog, "serverNetworkInterfaceTextCtrl"))
        text->SetValue(server.interfaceName);
    if (auto* text = control<wxTextCtrl>(dialog, "serialNumberTextCtrl"))
        text->SetValue(connected ? server.serverSerial : wxString());
    // Kept even when the field above stays blank, since the requests are addressed by it.
    serverSerial = server.serverSerial;

    // Without remote administration the button is hidden and has no handler.
    if (auto* button = control<wxButton>(dialog, "configureButton")) {
        if (server.remoteAdmin)
            button->Bind(wxEVT_BUTTON, &ServerPropertiesController::configure, this);
        else
            button->Hide();
    }
    // True from version 3.9 on: 3.8 fails the minor test, while 4.0 passes on its major number
    // alone.
    const bool ignoresRow = server.serverMajor > 3 || (server.serverMajor == 3 && server.serverMinor > 8);
    for (const char* name : {"ignoredDevicesLabel", "manageIgnoresLink"}) {
        wxWindow* window = dialog.FindWindow(XRCID(name));
        if (!window)
            continue;
        if (ignoresRow)
            window->Show();
        else
            window->SetMaxSize(wxSize(0, 0));
    }
    // The final true marks the first fill, which may keep the status label from the resource. The
    // call also does the first layout.
    showServerConfig(server.serverName, server.skyloomAvailable, server.skyloomEnabled, server.skyloomId,
                     server.skyloomPin, server.skyloomAuthorized, true);
}

ServerPropertiesController::~ServerPropertiesController()
{
    // The timers refer to the dialog, a member that is destroyed after this body, so they go
    // first. The application object lives on, and its bindings would otherwise call a dead object.
    delete refreshTimer;
    delete skyloomTimer;
    wxTheApp->Unbind(wxEVT_THREAD, &ServerPropertiesController::handleServerConfigChanged, this, EVT_SERVER_CONFIG_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &ServerPropertiesController::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &ServerPropertiesController::switchSkyloomOff, this, EVT_SERVER_PROPERTIES_TOGGLE_SKYLOOM);
}

int ServerPropertiesController::run()
{
    // Fit comes first because centring depends on the final size.
    dialog.Fit();
    dialog.Centre(wxBOTH);
    int result = dialog.ShowModal();
    // Stops the ticks for as long as the controller exists after the dialog has ended.
    refreshTimer->Stop();
    skyloomTimer->Stop();
    return result;
}

void ServerPropertiesController::endModal()
{
    // Links, the close button and a closed connection all lead here, and the last can happen while
    // no modal loop is running.
    if (dialog.IsModal())
        dialog.EndModal(wxID_OK);
}

wxString ServerPropertiesController::addressText(const ConnectionTreeItemData& server) const
{
    wxString tls;
    if (server.secure)
        tls = " (" + application->getSSLPeerInfoString(connectionId) + ")";
    // When the transport id equals the server's own Skyloom id, the connection runs through
    // Skyloom, and host and port are left out.
    if (server.skyloomAvailable && server.transportId == server.skyloomId)
        return "via Skyloom" + tls;
    wxString text = server.host + ":" + wxString::Format("%u", unsigned(server.port));
    // A host starting with a digit is taken as numeric. Any other, an empty one included, gets the
    // connection's IP appended: "myhost:7572" becomes "myhost:7572 (ip:7572)".
    if (server.host.empty() || !wxIsdigit(server.host[0]))
        text += " (" + application->getConnectionIPAsString(connectionId) + ":" +
                wxString::Format("%u", unsigned(server.port)) + ")";
    return text + tls;
}

void ServerPropertiesController::showServerConfig(const wxString& name, bool available, bool enabled, const Id16& id,
                                                  const Bytes4& pin, uint8_t authorized, bool statusLabelFromXrc)
{
    if (auto* text = control<wxTextCtrl>(dialog, "nameTextCtrl"))
        text->SetValue(name);
    // Remembered as the proposed value for the rename prompt.
    serverName = name;
    auto* address = control<wxTextCtrl>(dialog, "skyloomTextCtrl");
    auto* labelLink = control<wxHyperlinkCtrl>(dialog, "skyloomLabelLink");
    auto* actionLink = control<wxHyperlinkCtrl>(dialog, "skyloomLink");
    auto* statusLink = control<wxHyperlinkCtrl>(dialog, "skyloomStatusLink");
    showIf(address, available);
    showIf(labelLink, available);
    showIf(actionLink, available);
    showIf(statusLink, available);
    // Unavailable Skyloom just hides the row; the stored state then keeps its earlier values.
    if (available && address && actionLink && statusLink) {
        skyloomIdText = base58(id.data(), id.size());
        skyloomPinText = base58(pin.data(), pin.size());
        address->SetValue(skyloomIdText + "-" + skyloomPinText);
        // toggleSkyloom inverts this flag, and refresh reads both fields when the wait runs out.
        skyloomEnabled = enabled;
        skyloomAuthorized = authorized;
        address->SetMinSize(wxSize(250, 20));
        wxString tip, status, action;
        wxSystemColour colour = wxSYS_COLOUR_GRAYTEXT;
        const wxString notSubscribed = "This server isnt subscribed to Skyloom";
        bool keepStatus = false;
        // The authorized value selects the texts: 1 means usable, 2 not subscribed. While Skyloom
        // is enabled, any other value means that the answer is still pending, so the status and
        // action labels are blank and the timer starts.
        if (enabled) {
            if (authorized == 2) {
                tip = notSubscribed;
                // On the first fill the resource's label stays; later calls replace it with the
                // translated text.
                keepStatus = statusLabelFromXrc;
                status = translate("NOT_SUBSCRIBED_LINK");
                action = translate("ENABLE_LINK");
            } else if (authorized == 1) {
                tip = "Send this Skyloom address to anyone and they can connect to this server";
                action = translate("DISABLE_LINK");
                colour = wxSYS_COLOUR_WINDOWTEXT;
            } else {
                // Need not be stopped when an answer comes in time: refresh then finds a nonzero
                // authorized value and does nothing.
                skyloomTimer->StartOnce(kSkyloomTimeoutMs);
            }
        } else {
            // While switched off, a pending status leaves tip and status blank and starts no
            // timer.
            action = translate("ENABLE_LINK");
            if (authorized == 1) {
                tip = translate("SKYLOOM_IS_DISABLED");
            } else if (authorized == 2) {
                tip = notSubscribed;
                keepStatus = statusLabelFromXrc;
                status = translate("NOT_SUBSCRIBED_LINK");
            }
        }
        address->SetToolTip(tip);
        // An empty status is written too, which clears the text of an earlier state.
        if (!keepStatus)
            statusLink->SetLabel(status);
        actionLink->SetLabel(action);
        // Grey except when Skyloom is both enabled and authorized.
        address->SetForegroundColour(wxSystemSettings::GetColour(colour));
    }
    // Runs for later configuration events as well, so each of them moves the focus to the close
    // button.
    if (wxWindow* close = dialog.FindWindow(XRCID("closeButton")))
        close->SetFocus();
    // Labels and visibility may have changed, so the dialog is laid out and sized again.
    dialog.Layout();
    dialog.Refresh();
    dialog.Fit();
}

void ServerPropertiesController::toggleSkyloom(wxHyperlinkEvent&)
{
    // The placeholder stays until a configuration event refills the field. With the action link
    // hidden, no second toggle can be clicked in the meantime.
    if (auto* address = control<wxTextCtrl>(dialog, "skyloomTextCtrl"))
        address->SetValue("Please wait...");
    showIf(control<wxHyperlinkCtrl>(dialog, "skyloomLabelLink"), false);
    showIf(control<wxHyperlinkCtrl>(dialog, "skyloomLink"), false);
    ToggleSkyloomPayload payload;
    // The stored flag is not changed here; it follows what the server reports.
    payload.on = !skyloomEnabled;
    payload.serverSerial = serverSerial;
    postEvent(EVT_TOGGLE_SKYLOOM, payload);
}

void ServerPropertiesController::renameServer(wxHyperlinkEvent&)
{
    wxTextEntryDialog prompt(&dialog, translate("RENAME_SERVER_MSG"), kDisplayName, serverName, wxOK | wxCANCEL);
    if (prompt.ShowModal() != wxID_OK)
        return;
    RenameServerPayload payload;
    payload.serverSerial = serverSerial;
    // serverName stays as it is, so the prompt proposes the old name until the change has been
    // reported back.
    payload.serverName = prompt.GetValue();
    postEvent(EVT_RENAME_SERVER, payload);
}

void ServerPropertiesController::openLatency(wxHyperlinkEvent&)
{
    // Posted before the dialog ends, as in the two similar handlers below.
    postEvent(EVT_SHOW_STATISTICS);
    endModal();
}

void ServerPropertiesController::openManageIgnores(wxHyperlinkEvent&)
{
    postEvent(EVT_SHOW_MANAGE_IGNORES, AddressConnIdStringPayload(0, connectionId, ""));
    endModal();
}

void ServerPropertiesController::openSkyloomInfo(wxHyperlinkEvent&)
{
    wxLaunchDefaultBrowser(kSkyloomInfoUrl);
}

void ServerPropertiesController::configure(wxCommandEvent&)
{
    postIntEvent(EVT_REQUEST_SERVER_ADMIN, connectionId);
    endModal();
}

void ServerPropertiesController::refresh(wxTimerEvent& event)
{
    if (event.GetId() == kRefreshTimerId) {
        auto* text = control<wxTextCtrl>(dialog, "connectedForTextCtrl");
        // Blank means that the server was not connected when the dialog opened, so there is
        // nothing to count.
        if (!text || text->GetValue().empty())
            return;
        // The field itself is the counter. Parsing stops at the first non-digit, so "59 sec"
        // yields 59 and becomes "60 sec". The value follows the ticks and not the clock.
        unsigned long long seconds = std::wcstoull(text->GetValue().wc_str(), nullptr, 10);
        text->SetValue(wxString::Format("%llu sec", seconds + 1));
        return;
    }
    // Past this point the wait has run out with the status still 0.
    if (event.GetId() != kSkyloomTimerId || skyloomAuthorized != 0)
        return;
    if (auto* status = control<wxHyperlinkCtrl>(dialog, "skyloomStatusLink"))
        status->SetLabel(translate("SKYLOOM_UNAVAILABLE_FROM_SERVER"));
    // Skyloom is on but got no status, so this event makes switchSkyloomOff request turning it
    // off.
    if (skyloomEnabled)
        postEvent(EVT_SERVER_PROPERTIES_TOGGLE_SKYLOOM);
    dialog.Layout();
    dialog.Refresh();
    dialog.Fit();
}

void ServerPropertiesController::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    auto config = payloadOf<ServerConfigChangedEvent>(event);
    // The event is sent for any connection; those of other servers must not overwrite these
    // fields.
    if (!config || config->connectionId != connectionId)
        return;
    Bytes4 pin;
    // Copies the pin's bytes in memory order, without any byte swapping, into the array form that
    // showServerConfig encodes.
    std::memcpy(pin.data(), &config->skyloomPin, pin.size());
    // The final false lets the status label be replaced, since this is no longer the first fill.
    showServerConfig(config->serverName, config->skyloomAvailable != 0, config->skyloomEnabled != 0, config->skyloomId,
                     pin, config->skyloomAuthorized, false);
}

void ServerPropertiesController::handleConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    auto record = payloadOf<ConnectionEvent>(event);
    // Other state changes are ignored, so the state field keeps the text from when the dialog
    // opened.
    if (record && record->connectionId == connectionId && record->state == kConnectionClosed)
        endModal();
}

void ServerPropertiesController::switchSkyloomOff(wxThreadEvent&)
{
    ToggleSkyloomPayload payload;
    // Always asks for off, whereas toggleSkyloom inverts the stored state. The fields change when
    // the resulting configuration event arrives.
    payload.on = false;
    payload.serverSerial = serverSerial;
    postEvent(EVT_TOGGLE_SKYLOOM, payload);
}
