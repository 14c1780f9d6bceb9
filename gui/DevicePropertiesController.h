#pragma once
// The device properties dialog: one device (or hub) of a server, who uses it and since
// when, and how long ago it was last accessed. It asks the server for the bound and
// last-access times and keeps both lines running with one-second timers while open.

#include <cstdint>

#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/object.h>

#include "gui/TreeItemData.h"

class Application;
class DialogTimer;
class wxHyperlinkEvent;
class wxThreadEvent;
class wxTimerEvent;

// The in-use text of a device record, as the dialog shows it.
wxString deviceInUseText(const DeviceEvent& device);
// "Since YYYY-MM-DD HH:MM:SS (H:MM:SS ago)" with total hours.
wxString boundSinceLine(const wxDateTime& since, int64_t seconds);

class DevicePropertiesController : public wxObject {
public:
    DevicePropertiesController(Application* app, wxWindow* parent, const DeviceTreeItemData& device,
                               uint8_t serverMajor, uint8_t serverMinor, uint8_t serverRevision);
    ~DevicePropertiesController() override;
    DevicePropertiesController(const DevicePropertiesController&) = delete;
    DevicePropertiesController& operator=(const DevicePropertiesController&) = delete;

    int run();

    void onTimer(wxTimerEvent& event);
    void renameDevice(wxHyperlinkEvent& event);
    void handleDeviceChanged(wxThreadEvent& event);
    void handleConnectionChanged(wxThreadEvent& event);
    void handleBoundTime(wxThreadEvent& event);
    void handleLastAccess(wxThreadEvent& event);

    wxDialog& getDialog() { return dialog; }
    DialogTimer* getBoundTimer() const { return boundTimer; }
    DialogTimer* getLastAccessTimer() const { return lastAccessTimer; }

    static constexpr int kBoundTimerId = 1;
    static constexpr int kLastAccessTimerId = 2;

private:
    void showDevice(const DeviceTreeItemData& record);
    void showInUseLabel();
    void stopTimers();
    bool serverAtLeast(int major, int minor, int revision) const;
    void endModal();

    wxDialog dialog;
    wxWindow* parent;
    DeviceTreeItemData device;
    Application* application;
    DialogTimer* boundTimer = nullptr;
    DialogTimer* lastAccessTimer = nullptr;
    wxDateTime boundSince;
    int64_t boundSeconds = 0;
    uint8_t serverMajor, serverMinor, serverRevision;
    // The in-use text and the "Since" line are kept apart so that a tick never mixes an
    // old label with a new one.
    wxString inUseText;
    wxString sinceLine;
};
