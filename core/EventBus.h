#pragma once
// Posting thread events to the application object and reading their payloads safely.
//
// Every thread talks to the main thread by queueing a wxThreadEvent (type wxEVT_THREAD,
// the event id in the window-id field) on the application object. Each id carries one kind
// of payload, registered in the event table; posting checks the payload against the table
// and reading checks the stored type, so a wrong payload is logged and dropped, never read.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include <wx/any.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>

#include "core/EventTable.h"

// Declares the name under which a payload class is registered in the event table.
#define QX_PAYLOAD_CLASS(Name) \
    static constexpr const char* kClassName = #Name;

// Counts the events one producer has queued and the main thread has not yet handled, so
// a producer fed from outside (a server connection) can tell when the main thread falls
// behind. Events posted on a thread count while an EventBacklog::Scope for it exists.
class EventBacklog {
public:
    int pending() const { return count->load(std::memory_order_relaxed); }

    class Scope {
    public:
        explicit Scope(EventBacklog& backlog);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<std::atomic<int>> previous;
    };

private:
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
};

namespace eventbus_detail {
// A new thread event of the id, counted when the thread has a backlog scope.
wxThreadEvent* newThreadEvent(int id);
// Reads the protected payload slot of a thread event without copying it.
struct PayloadPeek : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& e) { return e.*(&PayloadPeek::m_payload); }
};
bool checkPost(int id, PayloadKind kind, const char* payloadClass);
void reportWrongPayload(int id, const char* wanted);
bool queueToApp(wxThreadEvent* event);
}

// Queues an event that carries nothing. Returns false (and logs) when the id is unknown,
// registered for another payload kind, or there is no application object.
bool postEvent(int id);
bool postStringEvent(int id, const wxString& text);
bool postIntEvent(int id, int value);
bool postObjectEvent(int id, wxObject* object);

// Queues an event with a copy of the payload; the id must be registered for T.
// The event integer is set as well (EVT_SEND_DEVICE_PASSWORD carries both).
template <class T>
bool postEvent(int id, const T& payload, int intValue = 0)
{
    if (!eventbus_detail::checkPost(id, PayloadKind::Object, T::kClassName))
        return false;
    auto* event = eventbus_detail::newThreadEvent(id);
    event->SetPayload(payload);
    event->SetInt(intValue);
    return eventbus_detail::queueToApp(event);
}

// Builds, without queueing, an event of the id with the payload; for "EVT", where the
// id and class come from outside and were checked against the table by the caller.
template <class T>
wxThreadEvent* makeEvent(int id, const T& payload)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    return event;
}

// True when the event holds a payload of exactly type T.
template <class T>
bool hasPayload(const wxThreadEvent& event)
{
    return eventbus_detail::PayloadPeek::of(event).CheckType<T>();
}

// The one checked way to read a payload: on a type mismatch (or no payload) the event is
// logged and the caller gets nothing.
template <class T>
std::optional<T> payloadOf(const wxThreadEvent& event)
{
    const wxAny& any = eventbus_detail::PayloadPeek::of(event);
    if (!any.CheckType<T>()) {
        eventbus_detail::reportWrongPayload(event.GetId(), T::kClassName);
        return std::nullopt;
    }
    return any.As<T>();
}
