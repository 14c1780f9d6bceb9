#include "kvmip/viewer/KVMSessionStatisticsViewer.h"

KVMSessionStatisticsViewer::KVMSessionStatisticsViewer(wxWindow* viewer, Application&,
                                                       const OsDeviceBoundEventPayload& captureDevice,
                                                       std::function<wxString()> targetName)
    : wxDialog(viewer, wxID_ANY, targetName() + " KVM Session Statistics", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      captureDevice(captureDevice), targetName(std::move(targetName))
{
}

KVMSessionStatisticsViewer::~KVMSessionStatisticsViewer() = default;
