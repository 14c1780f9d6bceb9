#pragma once
// The latency graph of one KVM viewer, opened and closed by event 222 for its capture
// card; on request it appends every latency sample to "qx_kvm_statistics.csv" in the
// user's documents directory. Titled after the viewer's target.
//
// The viewer binds its own close handler to the dialog after creating it; that handler
// destroys the dialog (Destroy(), never delete: this dialog's own close handler runs after
// it) and forgets it.

#include <cstdint>
#include <functional>

#include <wx/dialog.h>

#include "core/RequestPayloads.h"
#include "gui/LatencyStatisticsDialog.h"

class Application;
class wxThreadEvent;

class KVMSessionStatisticsViewer : public LatencyStatisticsDialog {
public:
    static constexpr const char* kFileName = "qx_kvm_statistics.csv";
    static constexpr const char* kTitleSuffix = " KVM Session Statistics";

    // targetName gives the viewer's current target name (the start of its title).
    KVMSessionStatisticsViewer(wxWindow* viewer, Application& application, const OsDeviceBoundEventPayload& captureDevice,
                               std::function<wxString()> targetName);
    ~KVMSessionStatisticsViewer() override;

    // Event 161: a status change of our capture card retitles the dialog.
    void handleUpdateStatus(wxThreadEvent& event);
    // Sets the title from the viewer's current target name.
    void updateTitle();

    // Whether a payload naming (connectionId, address) means this dialog's capture card.
    bool isFor(uint16_t connectionId, uint32_t address) const;
    const OsDeviceBoundEventPayload& getCaptureDevice() const { return captureDevice; }

private:
    OsDeviceBoundEventPayload captureDevice;
    std::function<wxString()> targetName;
};
