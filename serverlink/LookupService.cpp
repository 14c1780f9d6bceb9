/*
 * Holds what the services share: listening for control events and posting found servers. A control
 * event reaches handleLookupStateControl in every bound service, and the one it names runs its own
 * start, stop or refresh.
 */
#include "serverlink/LookupService.h"

#include <wx/app.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "serverlink/Transport.h"

LookupService::LookupService(Application* app, const wxString& n, const wxString& d)
    : name(n), application(app), description(d)
{
    wxTheApp->Bind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, EVT_LOOKUP_STATE_CONTROL);
    controlBound = true;
}

LookupService::~LookupService()
{
    // Derived parts are already destroyed here, so a worker that uses them must have been joined
    // by the derived destructor. The join below is only a backstop: destroying a joinable
    // std::thread terminates the program.
    LookupService::unbind();
    if (worker.joinable())
        worker.join();
}

void LookupService::unbind()
{
    if (controlBound && wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, EVT_LOOKUP_STATE_CONTROL);
    controlBound = false;
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    event.Skip();  // every service sees every control event
    auto control = payloadOf<LookupStateControlEvent>(event);
    // An empty lookupName addresses every service; otherwise the name must match exactly.
    if (!control || (!control->lookupName.empty() && control->lookupName != name))
        return;
    switch (control->state) {
    case LookupStateControlEvent::kStart: start(); break;
    case LookupStateControlEvent::kStop: stop(); break;
    case LookupStateControlEvent::kRefresh: refresh(); break;
    default: break;
    }
}

void LookupService::postServerFound(std::shared_ptr<Transport> transport, const wxString& foundName)
{
    LookupStateChangePayload payload;
    // Moved, so no reference to the transport stays behind in this call.
    payload.transport = std::move(transport);
    payload.lookupService = this;
    payload.name = foundName;
    postEvent(EVT_SERVER_FOUND, payload);
}
