/*
 * Offers the servers of a comma-separated configuration list as found servers and edits that list
 * on request. The constructor binds the handlers and starts a short-lived thread whose only task
 * is to post the first refresh event; connecting then happens in the event handler. The list is
 * read from the configuration for each operation and not cached, so a refresh sees earlier
 * additions and removals. unbind must end the thread before the service goes away, because the
 * thread uses its mutex and condition variable.
 */
#include "serverlink/ManualLookupService.h"

#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/tokenzr.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/ThreadName.h"
#include "core/Utilities.h"
#include "serverlink/TLSTransport.h"

namespace {
const char kListKey[] = "/Settings/ManualHubs";

wxArrayString splitList(const wxString& list)
{
    // Empty tokens are kept, so "a:1,,b:2" gives three; the callers pass over the empty one.
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}
}

ManualLookupService::ManualLookupService(Application* app) : LookupService(app, "Manual", "Manually specify servers")
{
    // Bound before the thread starts, so its event finds a handler.
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::handleAddManualServer, this, EVT_ADD_MANUAL_SERVER);
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::handleRefresh, this, EVT_REFRESH_MANUAL_SERVERS);
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::handleRemoveManualServer, this, EVT_REMOVE_MANUAL_SERVER);
    bound = true;
    // The list is offered a second after start-up; the thread only posts, and is ended and
    // joined with the service, so it never posts into an application that is going away.
    firstOfferThread = std::thread([this] { firstOfferThreadRoutine(); });
}

void ManualLookupService::firstOfferThreadRoutine()
{
    nameThisThread("qx-manual-offer");
    std::unique_lock<std::mutex> lock(firstOfferMutex);
    // True means cancelled, false that the second has passed. The predicate also covers spurious
    // wake-ups and a cancel that came before the wait began.
    if (firstOfferWake.wait_for(lock, std::chrono::seconds(1), [this] { return firstOfferCancelled; }))
        return;
    // Released before posting, so that endFirstOffer can set its flag without waiting for the
    // post.
    lock.unlock();
    postEvent(EVT_REFRESH_MANUAL_SERVERS);
}

void ManualLookupService::endFirstOffer()
{
    {
        std::lock_guard<std::mutex> lock(firstOfferMutex);
        // Set under the mutex, so that it cannot fall between the thread's check of the flag and
        // its going to sleep, where the notification would be missed.
        firstOfferCancelled = true;
    }
    firstOfferWake.notify_all();
    if (firstOfferThread.joinable())
        firstOfferThread.join();
}

ManualLookupService::~ManualLookupService()
{
    ManualLookupService::unbind();
}

void ManualLookupService::unbind()
{
    // Runs ahead of the bound check and can be repeated: once joined, the thread is no longer
    // joinable.
    endFirstOffer();
    LookupService::unbind();
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::handleAddManualServer, this, EVT_ADD_MANUAL_SERVER);
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::handleRefresh, this, EVT_REFRESH_MANUAL_SERVERS);
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::handleRemoveManualServer, this, EVT_REMOVE_MANUAL_SERVER);
    bound = false;
}

bool ManualLookupService::parseEntry(const wxString& entry, wxString& host, int& port)
{
    // Searches from the end, so "fe80::1:7575" splits into "fe80::1" and 7575.
    const int colon = entry.Find(':', true);
    if (colon == wxNOT_FOUND)
        return false;
    const wxString portText = entry.Mid(colon + 1);
    long value = 0;
    // ToLong succeeds only if the whole text is a number: "80x" fails, and 70000 fails the range
    // test. host and port are written only after all checks.
    if (portText.empty() || !portText.ToLong(&value, 10) || value < 0 || value > 65535)
        return false;
    host = entry.Left(colon);
    port = static_cast<int>(value);
    return true;
}

void ManualLookupService::connectEntry(const wxString& entry, const wxString& host, int port)
{
    // The port alone decides on TLS: it is used when the port is in the configured list, by
    // default just 7574.
    const bool secure = TCPTransport::isPortInList(port, application->configReadString("/General/SSLPort", "7574"));
    postServerFound(makeTCPTransport(-1, application, host, port, secure), entry);
}

void ManualLookupService::connectManualServers()
{
    for (const wxString& entry : splitList(application->configReadString(kListKey, ""))) {
        wxString host;
        int port = 0;
        if (entry.empty() || isSkyloomAddress(entry) || !parseEntry(entry, host, port))
            continue;
        connectEntry(entry, host, port);
    }
}

void ManualLookupService::handleRefresh(wxThreadEvent&)
{
    // No running state is kept here, so each refresh offers the whole list again.
    start();
}

void ManualLookupService::handleAddManualServer(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    const wxString entry = wxString::Format("%s:%d", server->host, server->port);
    wxString list = application->configReadString(kListKey, "");
    // Entries are compared as exact text. One already listed is neither added nor connected again.
    for (const wxString& existing : splitList(list))
        if (existing == entry)
            return;
    // The comma goes in only between entries: "a:1" and "b:2" become "a:1,b:2".
    list += list.empty() ? entry : "," + entry;
    application->configWriteString(kListKey, list);
    wxString host;
    int port = 0;
    if (parseEntry(entry, host, port))
        connectEntry(entry, host, port);
}

void ManualLookupService::handleRemoveManualServer(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    const wxString entry = wxString::Format("%s:%d", server->host, server->port);
    wxArrayString kept;
    bool removed = false;
    // Drops every copy of the entry and blank ones too: removing "a:1" from "a:1,,b:2,a:1" leaves
    // "b:2". Only the list changes; no connection is touched here.
    for (const wxString& existing : splitList(application->configReadString(kListKey, ""))) {
        if (existing == entry)
            removed = true;
        else if (!existing.empty())
            kept.push_back(existing);
    }
    // Without a match nothing is written, blanks included. The '\0' turns off wxJoin's escaping,
    // which splitList would not undo; entries cannot contain a comma, as they came from splitting
    // at commas.
    if (removed)
        application->configWriteString(kListKey, wxJoin(kept, ',', '\0'));
}
