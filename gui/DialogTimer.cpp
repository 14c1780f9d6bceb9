/*
 * Keeps a set of the dialog timers that exist: construction adds a timer, destruction stops it and
 * takes it out, and both counts are read from that set when asked for.
 */
#include "gui/DialogTimer.h"

#include <set>

namespace {
// Main thread only, like the dialogs that own the timers.
std::set<DialogTimer*>& registry()
{
    static std::set<DialogTimer*> timers;
    return timers;
}
}

DialogTimer::DialogTimer(wxEvtHandler* owner, int id) : wxTimer(owner, id)
{
    registry().insert(this);
}

DialogTimer::~DialogTimer()
{
    Stop();
    registry().erase(this);
}

int DialogTimer::liveCount()
{
    return int(registry().size());
}

int DialogTimer::runningCount()
{
    int running = 0;
    for (DialogTimer* timer : registry())
        running += timer->IsRunning() ? 1 : 0;
    return running;
}
