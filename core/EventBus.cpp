#include "core/EventBus.h"

#include <cstring>

namespace eventbus_detail {

bool checkPost(int id, PayloadKind kind, const char* payloadClass)
{
    const EventInfo* info = findEventInfo(id);
    if (!info) {
        wxLogError("Refused to post event %d: no such event id", id);
        return false;
    }
    if (info->kind != kind || (kind == PayloadKind::Object && std::strcmp(info->payloadClass, payloadClass) != 0)) {
        wxLogError("Refused to post event %s (%d): payload %s does not match its registered payload %s",
                   info->name, id, payloadClass ? payloadClass : "(none)", info->payloadClass);
        return false;
    }
    return true;
}

void reportWrongPayload(int id, const char* wanted)
{
    const EventInfo* info = findEventInfo(id);
    wxLogError("Dropped event %s (%d): its payload is not a %s", info ? info->name : "(unknown)", id, wanted);
}

bool queueToApp(wxThreadEvent* event)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app) {
        delete event;
        return false;
    }
    wxQueueEvent(app, event);
    return true;
}
}

using namespace eventbus_detail;

bool postEvent(int id)
{
    if (!checkPost(id, PayloadKind::None, nullptr))
        return false;
    return queueToApp(new wxThreadEvent(wxEVT_THREAD, id));
}

bool postStringEvent(int id, const wxString& text)
{
    if (!checkPost(id, PayloadKind::String, nullptr))
        return false;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text);
    return queueToApp(event);
}

bool postIntEvent(int id, int value)
{
    if (!checkPost(id, PayloadKind::Int, nullptr))
        return false;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    return queueToApp(event);
}

bool postObjectEvent(int id, wxObject* object)
{
    if (!checkPost(id, PayloadKind::EventObject, nullptr))
        return false;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetEventObject(object);
    return queueToApp(event);
}
