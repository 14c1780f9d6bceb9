/*
 * Runs the text commands of the command interface and answers them through a reply handle. execute
 * parses a request, checks the peer's privilege and lets run either return the reply text or park
 * the request in pending. Most actions are posted as application events, so an immediate "OK"
 * means posted, not carried out. Parked requests are completed later by the event handlers at the
 * end, by the expiry timer or by the destructor. State, lists and settings come from the host.
 */
#include "ipc/CommandInterpreter.h"

#include <ctime>
#include <set>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/PayloadEvents.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Utilities.h"
#include "ipc/AddressTexts.h"
#include "ipc/ClientStateXml.h"
#include "ipc/CommandHost.h"
#include "ipc/HelpText.h"
#include "ipc/ReplyTexts.h"

namespace {
constexpr int kDefaultReversePort = 7573;
// Also the precision of the time-out: a parked request can outlive its deadline by about one tick.
constexpr int kExpiryTickMs = 50;

const char kOK[] = "OK";
const char kInvalidAddress[] = "ERROR: Invalid address";
const char kInvalidAddressLower[] = "ERROR: invalid address";
const char kPermissionDenied[] = "ERROR: Permission denied";
const char kConfigNotWritten[] = "ERROR: The setting could not be saved to the configuration file";
const char kSpecifyReverse[] = "ERROR: Specify <server serial>,<client[:port]>";
const char kNoSuchDevice[] = "FAILED: No such device on that server";

// Splits at the last ":": host before, decimal port after; no ":" keeps the default.
void splitAtLastColon(const wxString& text, wxString& host, int& port, int defaultPort, bool hostWhenNone)
{
    // With default 7573, "box:7600" gives "box" and 7600. Plain "box" gives port 7573 and,
    // depending on hostWhenNone, either "box" or an empty host.
    size_t colon = text.rfind(':');
    if (colon == wxString::npos) {
        host = hostWhenNone ? text : wxString();
        port = defaultPort;
        return;
    }
    host = text.substr(0, colon);
    port = static_cast<int>(leadingDecimal(text.substr(colon + 1)));
}

// Every token of a comma-separated text, empty ones between two commas kept.
std::vector<wxString> splitList(const wxString& text)
{
    std::vector<wxString> out;
    if (text.empty())
        return out;
    // "a,,b" gives "a", "" and "b". Commas at the very end add no empty tokens in this mode, so
    // "a,b," gives just two.
    wxStringTokenizer tok(text, ",", wxTOKEN_RET_EMPTY);
    while (tok.HasMoreTokens())
        out.push_back(tok.GetNextToken());
    return out;
}

bool allDigits(const wxString& s)
{
    // Refusing the empty text makes an address such as "host." invalid. Checking each character
    // also keeps out signs and blanks, which a numeric conversion may accept.
    if (s.empty())
        return false;
    for (wxUniChar c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

wxString trimmedCopy(wxString s)
{
    s.Trim(true);
    s.Trim(false);
    return s;
}

}

CommandInterpreter::CommandInterpreter(CommandHost& h) : host(h), expiryTimer(this)
{
    // The timer sends its events to this object, while the four result events arrive at the
    // application object and are bound there.
    Bind(wxEVT_TIMER, &CommandInterpreter::handleTimer, this, expiryTimer.GetId());
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &CommandInterpreter::handleDeviceEvent, this, EVT_DEVICE_CHANGED);
        wxTheApp->Bind(wxEVT_THREAD, &CommandInterpreter::handleBindAck, this, EVT_BIND_ACK);
        wxTheApp->Bind(wxEVT_THREAD, &CommandInterpreter::handleListReverseClientsAck, this,
                       EVT_LIST_REVERSE_CLIENTS_ACK);
        wxTheApp->Bind(wxEVT_THREAD, &CommandInterpreter::handleRequestDevicePassword, this,
                       EVT_REQUEST_DEVICE_PASSWORD);
        // Remembers that there is something to unbind. Without an application object the
        // interpreter still runs commands, but no result event reaches it.
        bound = true;
    }
}

CommandInterpreter::~CommandInterpreter()
{
    // The timer and the handlers go first, so that neither can touch pending while its entries are
    // being answered and the object is torn down.
    expiryTimer.Stop();
    unbindHandlers();
    // Nobody will complete these any more; the waiting channels answer at once.
    pending.answerAll("FAILED: Client shutting down");
}

void CommandInterpreter::unbindHandlers()
{
    // The application object may already be gone when the interpreter is destroyed; its bindings
    // went with it. Clearing bound at the end makes a second call harmless.
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &CommandInterpreter::handleDeviceEvent, this, EVT_DEVICE_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &CommandInterpreter::handleBindAck, this, EVT_BIND_ACK);
    wxTheApp->Unbind(wxEVT_THREAD, &CommandInterpreter::handleListReverseClientsAck, this,
                     EVT_LIST_REVERSE_CLIENTS_ACK);
    wxTheApp->Unbind(wxEVT_THREAD, &CommandInterpreter::handleRequestDevicePassword, this,
                     EVT_REQUEST_DEVICE_PASSWORD);
    bound = false;
}

bool CommandInterpreter::isPrivilegedCommand(const wxString& word)
{
    // The lookup compares the whole command word, case included, so each variant such as "REVERSE
    // ON" needs its own entry. A word that is absent runs for any peer, which means a new command
    // meant for privileged peers has to be added here as well as in run.
    static const std::set<wxString> kPrivileged = {
        "EXIT", "DELETE_CONFIG_ON_EXIT", "EVT", "CUSTOM COMMAND", "CUSTOM EVENT",
        "CONFIG_WRITE_STRING", "CONFIG_WRITE_BOOL", "CONFIG_WRITE_INT",
        // Settings may hold secrets (saved device password digests).
        "CONFIG_READ_STRING", "CONFIG_READ_LONG", "CONFIG_READ_INT", "CONFIG_READ_BOOL",
        "AUTOFIND", "REVERSE", "REVERSE ON", "REVERSE OFF", "SSLREVERSE", "SSLREVERSE ON", "SSLREVERSE OFF",
        "AUTO USE ALL", "AUTO USE HUB", "AUTO USE PORT", "AUTO USE DEVICE", "AUTO USE DEVICE PORT",
        "AUTO USE CLEAR ALL", "MANUAL HUB ADD", "MANUAL HUB REMOVE", "MANUAL HUB REMOVE ALL",
        "DEVICE RENAME", "SERVER RENAME", "ADD REVERSE", "REMOVE REVERSE",
        // Wipes the daemon's log.
        "CLEAR LOG",
    };
    return kPrivileged.count(word) != 0;
}

void CommandInterpreter::execute(const wxString& request, bool privilegedPeer, const ReplyHandle& reply)
{
    ParsedRequest r = parseRequest(request);
    // Checked before anything else looks at the word, so a refused command posts no event and
    // leaves no entry in pending.
    if (!privilegedPeer && isPrivilegedCommand(r.word)) {
        reply.answer(kPermissionDenied);
        return;
    }
    if (r.word == "GET CLIENT STATE") {
        // Megabytes at thousands of devices: answered in the form it is sent in.
        reply.answerUtf8(clientStateBytes());
        return;
    }
    // run sets this when it has handed the reply handle to addPending. Its returned text is then
    // dropped, since answering here as well would answer the same request twice, the first time
    // before the outcome is known.
    bool deferred = false;
    wxString text = run(r, reply, deferred);
    if (!deferred)
        reply.answer(text);
}

bool CommandInterpreter::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    size_t dot = text.rfind('.');
    if (dot != wxString::npos) {
        wxString number = text.substr(dot + 1);
        // Ten digits are enough for the largest 32-bit value, 4294967295. The range check below
        // still has to catch ten-digit numbers above it, such as 4294967296.
        if (number.length() > 10 || !allDigits(number))
            return false;
        unsigned long long value = 0;
        if (!number.ToULongLong(&value) || value > 0xFFFFFFFFull)
            return false;
        if (!host.findConnectionByHostname(text.substr(0, dot), connectionId))
            return false;
        address = static_cast<uint32_t>(value);
        return true;
    }
    // The numeric form tolerates leading blanks, nothing else.
    wxString number = text;
    number.Trim(false);
    unsigned long long value = 0;
    if (!allDigits(number) || !number.ToULongLong(&value))
        return false;
    // The single number packs the connection id above the low 32 bits: 4294967301 is 1 *
    // 4294967296 + 5, so connection 1 and device address 5. A plain 5 means connection 0. Whether
    // such a connection exists is not checked here.
    address = static_cast<uint32_t>(value & 0xFFFFFFFFull);
    connectionId = static_cast<uint16_t>((value >> 32) & 0xFFFF);
    return true;
}

void CommandInterpreter::addPending(PendingResults::Kind kind, uint32_t address, uint16_t connectionId,
                                   const wxString& key, const wxString& reply, const ReplyHandle& handle)
{
    // The entry carries all that is needed to finish the request later: the address pair or the
    // key to match it by, the success text, the handle and an absolute deadline. Callers add it
    // before posting their event, so that a result finds the entry however soon it arrives.
    pending.add(kind, address, connectionId, key, reply, handle,
                PendingResults::Clock::now() + std::chrono::seconds(PendingResults::kTimeoutSeconds));
    // A running timer is left alone, because Start would begin its interval anew and a steady flow
    // of requests could then keep postponing the expiry of older ones.
    if (!expiryTimer.IsRunning())
        expiryTimer.Start(kExpiryTickMs);
}

void CommandInterpreter::handleTimer(wxTimerEvent&)
{
    // Expiry comes before the emptiness check so that the tick which removes the last entry also
    // stops the timer. The next addPending starts it again.
    pending.expire(PendingResults::Clock::now());
    if (pending.empty())
        expiryTimer.Stop();
}

wxString CommandInterpreter::run(const ParsedRequest& r, const ReplyHandle& reply, bool& deferred)
{
    const wxString& w = r.word;
    Application& app = host.application();
    uint32_t address = 0;
    uint16_t cid = 0;

    // A USE goes through three steps: resolve the address, refuse a device the connection does not
    // list, then park the request and post the event. The text returned after parking is ignored;
    // the caller gets the reply stored in pending, or a failure.
    if (w == "USE") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddress;
        // Nothing will ever answer a use of a device the server does not list.
        if (!deviceListed(address, cid))
            return kNoSuchDevice;
        addPending(PendingResults::Kind::Use, address, cid, wxString(), kOK, reply);
        deferred = true;
        // A password given with the command is sent in place of the plain use event, not in
        // addition to it. Both carry the same address pair under which the request is parked.
        if (!r.a2.empty())
            postEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(address, cid, r.a2), 0);
        else
            postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, cid));
        return kOK;
    }
    if (w == "EXIT") {
        postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
        return kOK;
    }
    // Parked like USE, but without the deviceListed check, so an address that matches nothing is
    // left to the time-out.
    if (w == "STOP USING") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddressLower;
        addPending(PendingResults::Kind::StopUsing, address, cid, wxString(), kOK, reply);
        deferred = true;
        postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(address, cid));
        return kOK;
    }
    if (w == "STOP USING ALL") {
        postEvent(EVT_STOP_USING_ALL, StringPayload(r.a1));
        return kOK;
    }
    if (w == "STOP USING ALL LOCAL") {
        postEvent(EVT_STOP_USING_ALL_LOCAL);
        return kOK;
    }
    if (w == "DEVICE RENAME") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddress;
        postEvent(EVT_RENAME_DEVICE, AddressConnIdStringPayload(address, cid, r.a2));
        return kOK;
    }
    if (w == "DEVICE INFO") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddressLower;
        return buildDeviceInfoText(host.connections(), cid, address);
    }
    if (w == "LIST")
        return listText();
    if (w == "HELP")
        return helpText();
    if (w == "IS SERVICE")
        return host.runningAsService() ? "TRUE" : "FALSE";
    if (w == "SHOW") {
        postEvent(EVT_SHOW_MAIN_WINDOW);
        return kOK;
    }
    if (w == "AUTOFIND") {
        postEvent(EVT_TOGGLE_AUTO_FIND);
        return kOK;
    }
    if (w == "CLEAR LOG") {
        postEvent(EVT_CLEAR_LOG);
        return kOK;
    }
    if (w == "REVERSE" || w == "REVERSE ON" || w == "REVERSE OFF")
        return reverseSwitch(w, "/General/ReverseLookup", EVT_TOGGLE_REVERSE_LOOKUP, "REVERSE");
    if (w == "SSLREVERSE" || w == "SSLREVERSE ON" || w == "SSLREVERSE OFF")
        return reverseSwitch(w, "/General/SSLReverseLookup", EVT_TOGGLE_SSL_REVERSE_LOOKUP, "SSLREVERSE");
    if (w == "GET LOG PATH")
        return app.getLogPath();
    if (w == "CUSTOM COMMAND") {
        // The untrimmed request: a pipe request passes its line end on.
        int comma = r.text.Find(',');
        // Just the first comma separates: "CUSTOM COMMAND,a,b" passes on "a,b". Without a comma
        // the event carries an empty string.
        postEvent(EVT_CUSTOM_COMMAND, StringPayload(comma == wxNOT_FOUND ? wxString() : r.text.Mid(comma + 1)));
        return kOK;
    }
    if (w == "AUTO USE ALL") {
        postEvent(EVT_TOGGLE_AUTO_USE_ALL);
        return kOK;
    }
    if (w == "AUTO USE HUB") {
        postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, trimmedCopy(r.a1));
        return kOK;
    }
    // The three commands differ in the event they post; the address is parsed the same way for
    // each, and nothing is posted when it is invalid.
    if (w == "AUTO USE PORT" || w == "AUTO USE DEVICE" || w == "AUTO USE DEVICE PORT") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddress;
        int id = w == "AUTO USE PORT" ? EVT_AUTO_USE_PORT_BY_ADDRESS
            : w == "AUTO USE DEVICE"  ? EVT_AUTO_USE_DEVICE_BY_ADDRESS
                                      : EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS;
        postEvent(id, QualifiedAddressPayload(address, cid));
        return kOK;
    }
    if (w == "AUTO USE CLEAR ALL") {
        postEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        return kOK;
    }
    if (w == "MANUAL HUB ADD" || w == "MANUAL HUB REMOVE") {
        bool add = w == "MANUAL HUB ADD";
        wxString target = trimmedCopy(r.a1);
        // An address of this form travels as whole text in its own pair of events. Anything else
        // is split into host and port, with kDefaultServerPort given as the default. The blanks
        // are trimmed first because both the test and the split work on the bare text.
        if (isSkyloomAddress(target)) {
            postEvent(add ? EVT_ADD_MANUAL_SERVER_TEXT : EVT_REMOVE_MANUAL_SERVER_TEXT, StringPayload(target));
        } else {
            wxString hostName;
            int32_t port = 0;
            splitHostPort(target, hostName, port, kDefaultServerPort);
            postEvent(add ? EVT_ADD_MANUAL_SERVER : EVT_REMOVE_MANUAL_SERVER, HostPortPayload(hostName, port));
        }
        return kOK;
    }
    if (w == "MANUAL HUB REMOVE ALL") {
        removeAllManualHubs();
        return kOK;
    }
    if (w == "MANUAL HUB LIST")
        return manualHubList();
    if (w == "ADD REVERSE" || w == "REMOVE REVERSE") {
        // Both parts must be present, and nothing is posted otherwise. For "ADD REVERSE" with
        // serial "S1" and client "box" the payload becomes "S1", "box" and port 7573.
        if (r.a1.empty() || r.a2.empty())
            return kSpecifyReverse;
        ReversePayload payload;
        payload.serverSerial = r.a1;
        splitAtLastColon(r.a2, payload.clientHost, payload.clientPort, kDefaultReversePort, true);
        postEvent(w == "ADD REVERSE" ? EVT_ADD_REVERSE_CLIENT : EVT_REMOVE_REVERSE_CLIENT, payload);
        return kOK;
    }
    if (w == "LIST REVERSE") {
        // There is no device address here, so the entry is keyed by the server serial, with zeros
        // for the address pair. handleListReverseClientsAck hands the serial from the
        // acknowledgement to pending to find it again.
        addPending(PendingResults::Kind::ReverseList, 0, 0, r.a1, wxString(), reply);
        deferred = true;
        postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(r.a1));
        return wxString();
    }
    if (w == "CUSTOM EVENT") {
        if (!parseAddress(r.a1, address, cid))
            return kInvalidAddress;
        postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, cid, r.a2));
        return kOK;
    }
    if (w == "SERVER INFO")
        return serverInfoText(trimmedCopy(r.a1));
    if (w == "SERVER RENAME") {
        RenameServerByHostnamePortEvent payload;
        splitAtLastColon(r.a1, payload.host, payload.port, 0, false);
        payload.newName = r.a2;
        postEvent(EVT_RENAME_SERVER_BY_HOST_PORT, payload);
        return kOK;
    }
    if (w == "VERSION")
        return kVersion;

    // Commands of the program's own tools.
    // A setting that did not reach the file is reported, not answered "OK" (the reason is
    // in the log).
    if (w == "CONFIG_WRITE_STRING")
        return app.configWriteString(r.a1, r.afterComma(2)) ? kOK : kConfigNotWritten;
    if (w == "CONFIG_WRITE_BOOL")
        return app.configWriteBool(r.a1, isTrueText(r.a2)) ? kOK : kConfigNotWritten;
    if (w == "CONFIG_WRITE_INT")
        return app.configWriteInt(r.a1, static_cast<int>(leadingSignedDecimal(r.a2)), isTrueText(r.a3))
            ? kOK
            : kConfigNotWritten;
    // The fallback value is taken from the request if a third token was given; otherwise it is the
    // empty string.
    if (w == "CONFIG_READ_STRING")
        return app.configReadString(r.a1, r.hasThirdToken ? r.afterComma(2) : wxString());
    if (w == "CONFIG_READ_LONG" || w == "CONFIG_READ_INT") {
        // The whole long: "%d" would cut values past 32 bits.
        return wxString::Format("%ld", app.configReadLong(r.a1, leadingSignedDecimal(r.a2)));
    }
    if (w == "CONFIG_READ_BOOL")
        return app.configReadBool(r.a1, isTrueText(r.a2)) ? "TRUE" : "FALSE";
    if (w == "EVT")
        return postFromXml(r.afterComma(1));
    // The id is cut to its low 16 bits before the cast, so 65537 asks for connection 1.
    if (w == "GET_CONNECTION_IP_AS_STRING")
        return app.getConnectionIPAsString(static_cast<uint16_t>(leadingDecimal(r.a1) & 0xFFFF));
    if (w == "GET_SSL_PEER_INFO_STRING")
        return app.getSSLPeerInfoString(static_cast<uint16_t>(leadingDecimal(r.a1) & 0xFFFF));
    if (w == "DELETE_CONFIG_ON_EXIT") {
        host.setDeleteConfigOnExit();
        return kOK;
    }
    if (w == "HAS CMDLINE ARG")
        return app.hasCmdLineArg(r.a1) ? "TRUE" : "FALSE";
    return wxString::Format("ERROR: Unknown IPC request \"%s\"", r.text);
}

// The event is a toggle, so the explicit forms compare with the stored setting first. With the
// setting off, "REVERSE ON" posts the event and "REVERSE OFF" posts nothing, yet both answer "OK".
// Posting without the comparison would turn the switch the wrong way. The bare word toggles
// whatever the state is.
wxString CommandInterpreter::reverseSwitch(const wxString& word, const char* key, int eventId, const char* bare)
{
    if (word == bare) {
        postEvent(eventId);
        return kOK;
    }
    bool on = host.application().configReadBool(key, false);
    bool wantOn = word.EndsWith(" ON");
    if (on != wantOn)
        postEvent(eventId);
    return kOK;
}

wxString CommandInterpreter::manualHubList()
{
    wxString out;
    // An empty setting gives an empty reply; "a:1,b:2" gives two lines, each with its own line
    // end.
    for (const wxString& entry : splitList(host.application().configReadString("/Settings/ManualHubs", wxString())))
        out << entry << "\n";
    return out;
}

void CommandInterpreter::removeAllManualHubs()
{
    // The setting is read and split once, before the first event is posted, so later changes to
    // the stored list do not disturb the loop. Each entry gets its own removal event, in the same
    // two forms as MANUAL HUB REMOVE.
    for (const wxString& entry : splitList(host.application().configReadString("/Settings/ManualHubs", wxString()))) {
        if (isSkyloomAddress(entry)) {
            postEvent(EVT_REMOVE_MANUAL_SERVER_TEXT, StringPayload(entry));
        } else {
            HostPortPayload payload;
            splitAtLastColon(entry, payload.host, payload.port, 0, false);
            postEvent(EVT_REMOVE_MANUAL_SERVER, payload);
        }
    }
}

wxString CommandInterpreter::postFromXml(const wxString& xml)
{
    wxThreadEvent* event = nullptr;
    wxString error = buildEventFromXML(xml, event);
    // The null event is the sign of refusal, not the error text. The reason is both logged and
    // returned to the caller.
    if (!event) {
        wxLogMessage("EVT refused: %s", error);
        return error;
    }
    if (!eventbus_detail::queueToApp(event))
        return "ERROR: The client is shutting down";
    return kOK;
}

wxString CommandInterpreter::helpText()
{
    Application& app = host.application();
    HelpSwitches sw;
    sw.autoUseAll = app.configReadBool("/AutoShare/All", false);
    // These are the stored values at the time of the request. Auto-find differs from the others in
    // that its default comes from the host, which knows how the program was started.
    sw.autoFind = app.configReadBool("/General/AutoFind", host.autoFindDefault());
    sw.reverseLookup = app.configReadBool("/General/ReverseLookup", false);
    sw.sslReverseLookup = app.configReadBool("/General/SSLReverseLookup", false);
    return buildHelpText(sw, host.invocationName());
}

wxString CommandInterpreter::listText()
{
    Application& app = host.application();
    // A copy, so the host and the settings can be called freely while the text is built. It has to
    // outlive in, which holds just a pointer to it, and serverKeys must follow the same order.
    std::vector<ConnectionState> connections = host.connections();
    ListInput in;
    in.connections = &connections;
    for (const ConnectionState& s : connections) {
        const ConnectionEvent& c = s.connectionEvent;
        in.serverKeys.push_back(host.qualifyServerName(c.serverName, c.serverSerial, c.interfaceName));
    }
    in.switches.autoFind = app.configReadBool("/General/AutoFind", host.autoFindDefault());
    in.switches.autoUseAll = app.configReadBool("/AutoShare/All", false);
    in.switches.reverseLookup = app.configReadBool("/General/ReverseLookup", false);
    in.switches.sslReverseLookup = app.configReadBool("/General/SSLReverseLookup", false);
    in.switches.runningAsService = host.runningAsService();
    return buildListText(in, app);
}

std::string CommandInterpreter::clientStateBytes()
{
    AutoUseLookup rules(host.application());
    std::string out;
    // The walk in place is possible if the rules were listed, because the lookup then needs no
    // settings while the records are held still. Otherwise the copy further down is used.
    if (rules.listed()) {
        // The document is written from the records in place, with no settings read per
        // device. The few connection events are taken first: their keys and peer
        // addresses come from the host, which the walk must not call.
        std::vector<ConnectionEvent> events;
        host.visitConnections([&](const std::vector<const ConnectionState*>& records) {
            for (const ConnectionState* s : records)
                events.push_back(s->connectionEvent);
        });
        ClientStateInput in;
        for (const ConnectionEvent& c : events) {
            in.serverKeys.push_back(host.qualifyServerName(c.serverName, c.serverSerial, c.interfaceName));
            in.peerAddresses.push_back(host.connectionPeerAddress(c.connectionId));
        }
        bool built = false;
        host.visitConnections([&](const std::vector<const ConnectionState*>& records) {
            // Only this thread changes the table; should another ever do so between the
            // two walks, the copy below is used instead.
            if (records.size() != events.size())
                return;
            // serverKeys and peerAddresses are matched to the records by position. A changed or
            // reordered record would receive another connection's key or address, so one
            // difference abandons this path before anything is written to out.
            for (size_t i = 0; i < records.size(); ++i) {
                if (!(records[i]->connectionEvent == events[i]))
                    return;
            }
            // The pointers are taken in this walk, not the first, because they are good only
            // during the call: the default visitConnections lets them point into a copy that ends
            // with it.
            in.connections = records;
            appendClientStateXml(in, rules, out);
            built = true;
        });
        if (built)
            return out;
    }
    // Over a copy: the settings are read per device here, never under the table's lock.
    const std::vector<ConnectionState> copy = host.connections();
    ClientStateInput in;
    for (const ConnectionState& s : copy) {
        const ConnectionEvent& c = s.connectionEvent;
        // The pointers refer to elements of copy, which stays unchanged and alive until the
        // document is complete.
        in.connections.push_back(&s);
        in.serverKeys.push_back(host.qualifyServerName(c.serverName, c.serverSerial, c.interfaceName));
        in.peerAddresses.push_back(host.connectionPeerAddress(c.connectionId));
    }
    out.clear();
    appendClientStateXml(in, rules, out);
    return out;
}

wxString CommandInterpreter::serverInfoText(const wxString& name)
{
    // The first record in table order whose name matches without regard to case is described, with
    // the current time passed along for the text. If none matches, the reply is an empty string
    // and not an error.
    for (const ConnectionState& s : host.connections()) {
        const ConnectionEvent& c = s.connectionEvent;
        if (c.serverName.length() == name.length() && c.serverName.CmpNoCase(name) == 0) {
            return buildServerInfoText(c, host.connectionPeerCertificateInfo(c.connectionId),
                                       host.connectionPeerAddress(c.connectionId),
                                       static_cast<int64_t>(std::time(nullptr)));
        }
    }
    return wxString();
}

void CommandInterpreter::handleDeviceEvent(wxThreadEvent& event)
{
    // Skip lets other handlers of the same event run too; without it this handler would swallow
    // events that the rest of the program waits for. The handlers below do the same.
    event.Skip();
    if (!hasPayload<DeviceEvent>(event))
        return;
    auto d = payloadOf<DeviceEvent>(event);
    // The in-use state alone does not say which connection holds the device, so the comparison of
    // the two connection UUIDs is passed with it.
    pending.deviceChanged(d->address, d->connectionId, d->isInUse(), d->connectionUUID == d->boundConnectionUUID);
}

void CommandInterpreter::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    if (!hasPayload<BindAckEvent>(event))
        return;
    auto ack = payloadOf<BindAckEvent>(event);
    // The address and connection id are the pair under which addPending stored the request, which
    // is how pending can tell whose result this is.
    pending.bindResult(ack->address, ack->connectionId, ack->result);
}

bool CommandInterpreter::deviceListed(uint32_t address, uint16_t connectionId)
{
    // The record with the matching id decides alone: the device is either found in it or refused
    // at once, and USE never gets parked.
    for (const ConnectionState& s : host.connections()) {
        if (s.connectionEvent.connectionId == connectionId)
            return s.findDevice(address) != nullptr;
    }
    // No such connection (the numeric form): left to the time-out as before.
    return true;
}

void CommandInterpreter::handleRequestDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    if (!host.runningAsService())
        return;  // the window asks the user; the USE goes on waiting
    auto ask = payloadOf<RequestDevicePasswordPayload>(event);
    if (!ask)
        return;
    // A service has no window to ask in, so a waiting USE is told now that a password is missing
    // or was wrong, instead of running into its time-out.
    pending.passwordNeeded(ask->address, ask->connectionId, ask->wrongPassword != 0);
}

void CommandInterpreter::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    // An event with this id but another payload type is passed over, leaving the parked request to
    // a later acknowledgement or its deadline.
    if (!hasPayload<ListReverseClientsAckPayload>(event))
        return;
    auto ack = payloadOf<ListReverseClientsAckPayload>(event);
    pending.reverseClientsListed(ack->serverSerial, ack->list);
}
