#pragma once
// The latency graph of one KVM viewer, opened and closed by event 222 for its capture
// card; on request it appends every latency sample to "qx_kvm_statistics.csv" in the
// user's documents directory. Titled after the viewer's target.

#include <functional>

#include <wx/dialog.h>

#include "core/RequestPayloads.h"

class Application;

class KVMSessionStatisticsViewer : public wxDialog {
public:
    // targetName gives the viewer's current target name (the start of its title).
    KVMSessionStatisticsViewer(wxWindow* viewer, Application& application, const OsDeviceBoundEventPayload& captureDevice,
                               std::function<wxString()> targetName);
    ~KVMSessionStatisticsViewer() override;

private:
    OsDeviceBoundEventPayload captureDevice;
    std::function<wxString()> targetName;
};
