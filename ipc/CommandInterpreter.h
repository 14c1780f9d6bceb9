#pragma once
// Executes the command interface's text commands on the main thread and produces their
// replies. Most commands post an application event and answer "OK" at once; "USE",
// "STOP USING" and "LIST REVERSE" answer once the server's result arrives or the time
// allowed has passed.

#include <string>

#include <wx/event.h>
#include <wx/timer.h>

#include "core/SyncReply.h"
#include "ipc/PendingResults.h"
#include "ipc/RequestParser.h"

class CommandHost;

class CommandInterpreter : public wxEvtHandler {
public:
    explicit CommandInterpreter(CommandHost& host);
    ~CommandInterpreter() override;

    // Executes one request and answers through the handle, now or later. privilegedPeer:
    // the sender is root or the client's own user (never over the pipe pair).
    void execute(const wxString& request, bool privilegedPeer, const ReplyHandle& reply);

    // The completion handlers (bound on the application object; each passes the event on).
    void handleDeviceEvent(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);
    // The daemon has nobody to ask for a device password: the USE waiting for it fails.
    void handleRequestDevicePassword(wxThreadEvent& event);

    // Resolves a device address: "hostname.address" or the 64-bit decimal form.
    bool parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

    // True for commands that change settings, hooks or the client's life, which only
    // root or the client's own user may send.
    static bool isPrivilegedCommand(const wxString& word);

    size_t pendingCount() const { return pending.size(); }

private:
    // The reply; deferred is set when the handle is answered later by the pending table.
    wxString run(const ParsedRequest& r, const ReplyHandle& reply, bool& deferred);
    wxString postFromXml(const wxString& xml);
    wxString helpText();
    wxString listText();
    // The "GET CLIENT STATE" document as the UTF-8 bytes of the reply.
    std::string clientStateBytes();
    wxString serverInfoText(const wxString& name);
    wxString manualHubList();
    void removeAllManualHubs();
    wxString reverseSwitch(const wxString& word, const char* key, int eventId, const char* prefix);
    void addPending(PendingResults::Kind kind, uint32_t address, uint16_t connectionId, const wxString& key,
                    const wxString& reply, const ReplyHandle& handle);
    void handleTimer(wxTimerEvent& event);
    // False when the connection is known and lists no device at the address.
    bool deviceListed(uint32_t address, uint16_t connectionId);
    void unbindHandlers();

    CommandHost& host;
    PendingResults pending;
    wxTimer expiryTimer;
    bool bound = false;
};
