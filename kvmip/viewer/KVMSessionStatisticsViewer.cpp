/*
 * Latency statistics window of one capture device, whose title follows the target's name. The
 * constructor subscribes to status updates on the application object and the destructor
 * unsubscribes; an update for this device queues a title refresh that asks the name callback
 * again.
 */
#include "kvmip/viewer/KVMSessionStatisticsViewer.h"

#include <wx/app.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"

// The base class is initialised before the members, so targetName() here calls the parameter while
// it still holds the callback; only afterwards is it moved into the member. An empty callback
// would throw.
KVMSessionStatisticsViewer::KVMSessionStatisticsViewer(wxWindow* viewer, Application& application,
                                                       const OsDeviceBoundEventPayload& captureDevice,
                                                       std::function<wxString()> targetName)
    : LatencyStatisticsDialog(viewer, targetName() + kTitleSuffix, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                              application.configReadInt("/Transport/PingInterval", 3), kFileName),
      captureDevice(captureDevice), targetName(std::move(targetName))
{
    wxTheApp->Bind(wxEVT_THREAD, &KVMSessionStatisticsViewer::handleUpdateStatus, this, EVT_KVM_UPDATE_STATUS);
}

KVMSessionStatisticsViewer::~KVMSessionStatisticsViewer()
{
    // Unbind finds the handler by these arguments, so they must stay identical to those given to
    // Bind.
    wxTheApp->Unbind(wxEVT_THREAD, &KVMSessionStatisticsViewer::handleUpdateStatus, this, EVT_KVM_UPDATE_STATUS);
}

bool KVMSessionStatisticsViewer::isFor(uint16_t connectionId, uint32_t address) const
{
    // Both parts must match: the same address on another connection is a different device.
    return connectionId == captureDevice.connectionId && address == captureDevice.address;
}

void KVMSessionStatisticsViewer::updateTitle()
{
    SetTitle(targetName() + kTitleSuffix);
}

void KVMSessionStatisticsViewer::handleUpdateStatus(wxThreadEvent& event)
{
    // Skipped before any return, so the other handlers still get the event whether or not it
    // concerns this device.
    event.Skip();
    auto status = payloadOf<QualifiedAddressPayload>(event);
    if (!status || !isFor(status->connectionId, status->address))
        return;
    // The viewer takes its new name from the same event, possibly after this handler: read
    // the name once every handler of the event has run.
    CallAfter(&KVMSessionStatisticsViewer::updateTitle);
}
