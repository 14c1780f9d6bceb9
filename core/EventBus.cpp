/*
 * Checks, builds and queues thread events for the application object. The post functions share one
 * path: checkPost compares the request with the event table, newThreadEvent makes the event, the
 * value is set, and queueToApp hands it over. A thread-local counter, installed by
 * EventBacklog::Scope, lets events count themselves from creation to deletion.
 */
#include "core/EventBus.h"

#include <cstring>

namespace {
// Empty when the thread has no scope; its events are then not counted.
thread_local std::shared_ptr<std::atomic<int>> threadBacklog;

// Leaves the count when the main thread is done with it (deletes it).
class CountedThreadEvent : public wxThreadEvent {
public:
    CountedThreadEvent(int id, std::shared_ptr<std::atomic<int>> counter)
        : wxThreadEvent(wxEVT_THREAD, id), count(std::move(counter))
    {
        count->fetch_add(1, std::memory_order_relaxed);
    }
    ~CountedThreadEvent() override { count->fetch_sub(1, std::memory_order_relaxed); }

private:
    // Shared ownership, because a queued event can outlive the backlog that it counts for.
    std::shared_ptr<std::atomic<int>> count;
};
}

// Scopes nest: each saves the counter it replaces and its destructor puts that back, so a scope
// must end on the thread that created it, inner before outer.
EventBacklog::Scope::Scope(EventBacklog& backlog) : previous(std::move(threadBacklog))
{
    threadBacklog = backlog.count;
}

EventBacklog::Scope::~Scope()
{
    threadBacklog = std::move(previous);
}

namespace eventbus_detail {

wxThreadEvent* newThreadEvent(int id)
{
    if (threadBacklog)
        return new CountedThreadEvent(id, threadBacklog);
    return new wxThreadEvent(wxEVT_THREAD, id);
}

bool checkPost(int id, PayloadKind kind, const char* payloadClass)
{
    const EventInfo* info = findEventInfo(id);
    if (!info) {
        wxLogError("Refused to post event %d: no such event id", id);
        return false;
    }
    // The kind is compared first, so strcmp runs only for Object payloads; the other kinds pass a
    // null class.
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
        // This function owns the event from the call on, and the queue takes it over on success,
        // so callers must not touch it afterwards.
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
    return queueToApp(newThreadEvent(id));
}

bool postStringEvent(int id, const wxString& text)
{
    if (!checkPost(id, PayloadKind::String, nullptr))
        return false;
    auto* event = newThreadEvent(id);
    event->SetString(text);
    return queueToApp(event);
}

bool postIntEvent(int id, int value)
{
    if (!checkPost(id, PayloadKind::Int, nullptr))
        return false;
    auto* event = newThreadEvent(id);
    event->SetInt(value);
    return queueToApp(event);
}

bool postObjectEvent(int id, wxObject* object)
{
    if (!checkPost(id, PayloadKind::EventObject, nullptr))
        return false;
    auto* event = newThreadEvent(id);
    // Only the pointer travels, so the object must still exist when the event is handled.
    event->SetEventObject(object);
    return queueToApp(event);
}
