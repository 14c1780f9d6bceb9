// Requests to the application that belong to no single connection: discovery switches,
// custom commands, stop-using-all, port power cycles, debug mode, password prompts for
// worker threads and a few small ones.
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>

#include <wx/defs.h>  // message box style flags; no dialog is shown here

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/AppPayloads.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Translation.h"
#include "core/Utilities.h"

namespace {
// Answers application-wide requests on the main thread by changing settings or flags and posting
// further events, so that other subsystems do the actual work. Discovery switches store the
// setting first and then tell each lookup; requests for the driver call ensureClientDriver before
// they post. Stop-using-all reads the connection table under its lock, and clearing auto-use edits
// the configuration under the other one. The flags debugMode, traceMessages and
// serviceInstallRequested stay in the application object for later steps.
constexpr std::chrono::milliseconds kPowerCycleOffTime {2000};

void postLookupState(const char* lookupName, uint32_t state)
{
    LookupStateControlEvent control;
    control.lookupName = lookupName;
    control.state = state;
    postEvent(EVT_LOOKUP_STATE_CONTROL, control);
}

// Inverts a boolean setting and tells the named lookups to start (it was off) or stop.
void toggleLookups(LocalApplication& app, const char* key, bool def, std::initializer_list<const char*> lookups)
{
    // With true stored, false is written and the lookups get 1, which stops them; with false
    // stored, true is written and they get 0. def decides the first toggle, when no value is
    // stored.
    const bool old = app.configReadBool(key, def);
    app.configWriteBool(key, !old);
    for (const char* name : lookups)
        postLookupState(name, old ? 1 : 0);
}

PortPowerControlPayload portPower(uint32_t address, uint16_t connectionId, bool on)
{
    PortPowerControlPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.on = on ? 1 : 0;
    return p;
}

// A whole-text decimal number, blanks and a sign allowed in front, as the port of a
// "host:port" selector.
bool parsePortText(const wxString& text, long& value)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = utf8.data();
    if (!begin || !*begin)
        return false;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would reject a good number.
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    // "8080" passes; "abc" has no digits, "80x" stops at the x, and a number too large for long
    // sets ERANGE. value is not written in these failing cases.
    if (end == begin || *end != '\0' || errno == ERANGE)
        return false;
    value = v;
    return true;
}
}

void LocalApplication::handleDisableAutoFind(wxThreadEvent&)
{
    configWriteBool("/General/AutoFind", false);
    postLookupState("Bonjour", 1);
    postLookupState("Bonjour SSL", 1);
}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&)
{
    toggleLookups(*this, "/General/AutoFind", autoFind, {"Bonjour", "Bonjour SSL"});
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    toggleLookups(*this, "/General/ReverseLookup", false, {"Reverse"});
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    toggleLookups(*this, "/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LocalApplication::handleCustomDriverCommand(wxThreadEvent& event)
{
    event.Skip();
    auto payload = payloadOf<StringPayload>(event);
    if (!payload)
        return;
    const wxString& text = payload->string;
    // The upper-case copy is for the prefix test alone; the command is cut from the original to
    // keep its case, so "driver,Set,A" gives "Set,A".
    const wxString upper = text.Upper();
    const wxString command = text.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (command.empty())
            return;
        // Made before posting, so the command goes out when a driver, if one can be made, already
        // exists.
        ensureClientDriver();
        postStringEvent(EVT_DRIVER_CUSTOM_COMMAND, command);
    } else if (upper.StartsWith("USER,")) {
        if (!command.empty())
            postStringEvent(EVT_USER_CUSTOM_COMMAND, command);
    }
}

void LocalApplication::handleTraceMessages(wxThreadEvent& event)
{
    const wxString& text = event.GetString();
    if (text == "traceMsgs=on")
        traceMessages = true;
    else if (text == "traceMsgs=off")
        traceMessages = false;
    else
        return;
    if (clientDriver)
        clientDriver->setTraceMessages(traceMessages);
}

void LocalApplication::handleGetPassword(wxThreadEvent& event)
{
    auto request = payloadOf<GetPasswordPayload>(event);
    if (!request)
        return;
    wxString answer;
    if (daemon) {
        // Nobody can type a password into a daemon; answering at once lets the waiting
        // connection fail cleanly instead of hanging.
        wxLogMessage("A password was requested (%s), but no one can enter it while running as a service",
                     request->prompt);
    } else if (!showPasswordBox(request->prompt, answer)) {
        // Drops what the box may have written before it was cancelled, so a refusal is answered
        // with empty text.
        answer.clear();
    }
    // Reached on every path with a valid request, since a worker waits for this reply.
    request->reply.answer(answer);
    // The application keeps no copy of a password.
    for (auto it = answer.begin(); it != answer.end(); ++it)
        *it = wxUniChar(0);
}

bool LocalApplication::showPasswordBox(const wxString&, wxString&)
{
    return false;
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    auto payload = payloadOf<ClearAutoUsePayload>(event);
    if (!payload || payload->selector != "*")
        return;
    // Taken here because the group is deleted directly on config; flushConfig would lock again and
    // deadlock, so the save goes through flushOwnerOnly.
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config)
        return;
    config->DeleteGroup("/AutoShare");
    flushOwnerOnly(*config);
}

bool LocalApplication::stopUsingAllSelects(const wxString& selector, const ConnectionEvent& connection)
{
    if (selector.empty())
        return true;
    if (isSkyloomAddress(selector)) {
        const std::string id = selector.BeforeFirst('-').ToStdString();
        const std::string pin = selector.AfterFirst('-').ToStdString();
        Id16 idBytes {};
        Bytes4 pinBytes {};
        size_t idSize = idBytes.size(), pinSize = pinBytes.size();
        // Text that has the address form but does not decode selects nothing; it is not tried as a
        // host name.
        if (!base58Decode(idBytes.data(), &idSize, id.data(), id.size())
            || !base58Decode(pinBytes.data(), &pinSize, pin.data(), pin.size()))
            return false;
        return idBytes == connection.skyloomId && pinBytes == connection.skyloomPin;
    }
    if (selector.Contains(":")) {
        // Split at the last colon, so "srv:8080" needs host srv and port 8080, while "srv:" or
        // "srv:x" selects nothing.
        const wxString host = selector.BeforeLast(':');
        long port = 0;
        if (!parsePortText(selector.AfterLast(':'), port))
            return false;
        return host == connection.host && port == connection.port;
    }
    // A bare host selects its connections on every port; the comparison is case-sensitive.
    return selector == connection.host;
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& event)
{
    auto payload = payloadOf<StringPayload>(event);
    if (!payload)
        return;
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    for (const auto& state : connectionTable) {
        if (!stopUsingAllSelects(payload->string, state->connectionEvent))
            continue;
        // The mask 5 passes a state with bit 0 or bit 2 set: 1, 4 and 6 pass, 0 and 2 do not.
        for (const DeviceEvent& device : state->devices) {
            // Present, whoever uses it (or nobody): the servers decide what they do.
            if (device.state & 5)
                postEvent(EVT_PERFORM_STOP_USING_DEVICE,
                          QualifiedAddressPayload(device.address, state->connectionEvent.connectionId));
        }
    }
}

void LocalApplication::handlePowerCyclePort(wxThreadEvent& event)
{
    auto target = payloadOf<QualifiedAddressPayload>(event);
    if (!target)
        return;
    // Power goes off now and the scheduler gets the same port with a 2000 ms delay, so the main
    // loop is not held up waiting.
    postEvent(EVT_PORT_POWER_CONTROL, portPower(target->address, target->connectionId, false));
    powerCycles.schedule(target->address, target->connectionId, kPowerCycleOffTime);
}

void LocalApplication::handlePortPowerControlAck(wxThreadEvent& event)
{
    auto ack = payloadOf<PortPowerControlAckPayload>(event);
    if (ack && ack->result != 0)
        wxLogError("Error %d switching port power, please see server log for more details", ack->result);
}

void LocalApplication::handleExitForServiceInstall(wxThreadEvent&)
{
    if (clientDriver && clientDriver->attachedDeviceCount() > 0) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), wxOK | wxICON_ERROR));
        return;
    }
    // Set before the exit request is posted, so it is already in place when that request is
    // handled.
    serviceInstallRequested = true;
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
}

void LocalApplication::handleDebugMode(wxThreadEvent&)
{
    const size_t connections = connectionManager ? connectionManager->connectionCount() : 0;
    if (connections == 0) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent("Please connect to a server before using Debug Mode", wxOK | wxICON_ERROR));
        return;
    }
    if (connections > 1) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent("Please connect to only *one* server before using Debug Mode", wxOK | wxICON_ERROR));
        return;
    }
    // Only switching on asks; any answer but yes leaves everything as it was.
    if (!debugMode
        && askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?",
                       wxICON_QUESTION | wxYES_NO)
               != wxYES)
        return;
    ensureClientDriver();
    debugMode = !debugMode;
    if (debugMode) {
        // The marker is the current time in microseconds. It is renewed only on switching on, so
        // the request that switches off carries the marker of the same session.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        debugMarker = wxString::Format("%lld", static_cast<long long>(
                                                   std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
    SetDebugLevelPayload level;
    level.on = debugMode ? 1 : 0;
    level.marker = debugMarker;
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, level);
    if (!debugMode)
        postEvent(EVT_DEBUG_CAPTURE_FINISHED);
}

void LocalApplication::handleApplicationQuery(wxThreadEvent& event)
{
    // A null event object, or one that is not an event handler, gets no reply.
    auto* asker = dynamic_cast<wxEvtHandler*>(event.GetEventObject());
    if (!asker)
        return;
    auto* reply = new wxThreadEvent(wxEVT_THREAD, EVT_APPLICATION_QUERY_REPLY);
    reply->SetEventObject(app);
    // wxQueueEvent takes ownership of reply, so it must not be deleted or used afterwards.
    wxQueueEvent(asker, reply);
}

// Takes its event and does nothing; as it does not call Skip, the event is not passed on from
// here.
void LocalApplication::handlePlaceholder(wxThreadEvent&) {}
