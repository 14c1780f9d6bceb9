#pragma once
// Tells the GUI thread, from any thread, that a new video frame waits to be drawn, without
// allocating: an eventfd watched by the GUI thread's GLib main loop (the toolkit's own loop,
// nested loops included). The toolkit's portable descriptor sources would do the same but
// allocate a dozen strings per wake-up for a trace message, so the watch is GLib's own.
//
// At most one signal is in flight: a raise while one is pending is merged into it (the GUI
// thread draws the newest frame anyway). The handler runs on the GUI thread, and never
// after the signal is destroyed, so a panel that owns its signal is never called once gone.
// Where no descriptor can be had, the signal falls back to a call queued on the owner (one
// allocated event per frame), which the owner drops when it is destroyed.

#include <atomic>
#include <functional>

#include <wx/event.h>

class FrameReadySignal {
public:
    // Created and destroyed on the GUI thread; owner must outlive it (it is the owner's
    // member). handler runs on the GUI thread once for each signal taken.
    FrameReadySignal(wxEvtHandler& owner, std::function<void()> handler);
    ~FrameReadySignal();
    FrameReadySignal(const FrameReadySignal&) = delete;
    FrameReadySignal& operator=(const FrameReadySignal&) = delete;

    // Any thread.
    void raise();
    // True when signals go through the watched descriptor (allocation-free).
    bool isWatched() const { return watchId != 0; }

private:
    static int handleReadable(int fd, unsigned condition, void* self);
    void take();

    wxEvtHandler& owner;
    std::function<void()> handler;
    int fd = -1;
    unsigned watchId = 0;
    std::atomic<bool> pending{false};
};
