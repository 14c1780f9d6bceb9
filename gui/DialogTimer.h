#pragma once
// A timer of a dialog that the process can count: windows must leave no timer running
// once they are closed, and the tests check exactly that.

#include <wx/timer.h>

class DialogTimer : public wxTimer {
public:
    DialogTimer(wxEvtHandler* owner, int id);
    ~DialogTimer() override;
    DialogTimer(const DialogTimer&) = delete;
    DialogTimer& operator=(const DialogTimer&) = delete;

    // Dialog timers that exist right now, and how many of them are running.
    static int liveCount();
    static int runningCount();
};
