#pragma once
// Records the thread events of chosen ids that reach the application object, for tests
// that check what a handler posted. Bound last, it sees an event first and passes it on;
// bound before the code under test, it sees what that code passes on.

#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>

#include "core/EventBus.h"

class EventSink : public wxEvtHandler {
public:
    // consume: end the events here instead of passing them on.
    explicit EventSink(std::vector<int> ids, bool consume = false) : ids_(std::move(ids)), consume_(consume)
    {
        for (int id : ids_)
            wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, &EventSink::record, this, id);
    }
    ~EventSink() override
    {
        for (int id : ids_)
            wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, &EventSink::record, this, id);
    }

    size_t count(int id) const
    {
        size_t n = 0;
        for (const auto& e : events_)
            n += e->GetId() == id;
        return n;
    }
    size_t size() const { return events_.size(); }
    const wxThreadEvent& at(size_t i) const { return *events_.at(i); }
    // The i-th recorded event of the id (throws when there is none).
    const wxThreadEvent& nth(int id, size_t i = 0) const
    {
        for (const auto& e : events_) {
            if (e->GetId() == id && i-- == 0)
                return *e;
        }
        throw std::out_of_range("no such recorded event");
    }
    template <class T>
    T payload(int id, size_t i = 0) const
    {
        auto p = payloadOf<T>(nth(id, i));
        if (!p)
            throw std::runtime_error("recorded event has another payload");
        return *p;
    }
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& e : events_)
            out.push_back(e->GetId());
        return out;
    }
    void clear() { events_.clear(); }

private:
    void record(wxThreadEvent& event)
    {
        events_.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
        event.Skip(!consume_);
    }
    std::vector<int> ids_;
    bool consume_ = false;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
};
