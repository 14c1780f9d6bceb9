#pragma once
// The server properties dialog: one connected server's name, version, state, address,
// connected time, id, interface, serial, ignored-devices link and relay-service row. Every
// action becomes a thread event; every change comes back as one. It lives on the stack of
// its opener for exactly the modal run.

#include <cstdint>

#include <wx/dialog.h>
#include <wx/object.h>

#include "core/IdBase64.h"

class Application;
class ConnectionTreeItemData;
class DialogTimer;
class wxCommandEvent;
class wxHyperlinkEvent;
class wxThreadEvent;
class wxTimerEvent;

// "Connecting", "Logged in" or "Connected" by the state's bits, with " (error)".
wxString serverStateText(int32_t state, bool error);
// The relay address "<Base58 id>-<Base58 pin>" of a server.
wxString skyloomAddressText(const Id16& id, const Bytes4& pin);

class ServerPropertiesController : public wxObject {
public:
    ServerPropertiesController(Application* app, wxWindow* parent, const ConnectionTreeItemData& server);
    ~ServerPropertiesController() override;
    ServerPropertiesController(const ServerPropertiesController&) = delete;
    ServerPropertiesController& operator=(const ServerPropertiesController&) = delete;

    int run();

    void toggleSkyloom(wxHyperlinkEvent& event);
    void renameServer(wxHyperlinkEvent& event);
    void openLatency(wxHyperlinkEvent& event);
    void openManageIgnores(wxHyperlinkEvent& event);
    void openSkyloomInfo(wxHyperlinkEvent& event);
    void configure(wxCommandEvent& event);
    void refresh(wxTimerEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleConnectionChanged(wxThreadEvent& event);
    void switchSkyloomOff(wxThreadEvent& event);

    wxDialog& getDialog() { return dialog; }
    DialogTimer* getRefreshTimer() const { return refreshTimer; }
    DialogTimer* getSkyloomTimer() const { return skyloomTimer; }

    static constexpr int kRefreshTimerId = 1;
    static constexpr int kSkyloomTimerId = 2;
    static constexpr int kSkyloomTimeoutMs = 2500;

private:
    void showServerConfig(const wxString& name, bool available, bool enabled, const Id16& id, const Bytes4& pin,
                          uint8_t authorized, bool statusLabelFromXrc);
    wxString addressText(const ConnectionTreeItemData& server) const;
    void endModal();

    wxDialog dialog;
    Application* application;
    DialogTimer* refreshTimer = nullptr;
    DialogTimer* skyloomTimer = nullptr;
    uint16_t connectionId = 0;
    bool skyloomEnabled = false;
    uint8_t skyloomAuthorized = 0;
    wxString serverSerial;
    wxString serverName;
    wxString skyloomPinText;
    wxString skyloomIdText;
};
