// The main window's dialogs: properties of servers and devices, settings, About, manual
// servers, reverse clients, ignored devices and the latency statistics.
#include "gui/GUIController.h"

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/Utilities.h"
#include "gui/AboutController.h"
#include "gui/DevicePropertiesController.h"
#include "gui/DeviceTreeModel.h"
#include "gui/MainFrame.h"
#include "gui/ManageIgnoresDialogController.h"
#include "gui/ReverseClientsDialogController.h"
#include "gui/ServerPropertiesController.h"
#include "gui/SettingsDialogController.h"
#include "gui/SpecifyHubsDialogController.h"
#include "gui/StatisticsViewer.h"

// The key is looked up at the moment of the call, so a server that has left the tree since the
// menu opened leads to no dialog.
void GUIController::showServerProperties(uint16_t connectionId)
{
    ConnectionTreeItemData* server = model->serverData(model->findServerItem(connectionId));
    if (!server || !mainFrame)
        return;
    // The dialog works on its own copy: the node may go while it is open.
    ConnectionTreeItemData copy(*server);
    ServerPropertiesController dialog(app, mainFrame, copy);
    dialog.run();
}

// Both nodes must still exist: the device supplies the copied data and the server its version
// numbers, which are read before the dialog starts to run.
void GUIController::showDeviceProperties(uint16_t connectionId, uint32_t address)
{
    ConnectionTreeItemData* server = model->serverData(model->findServerItem(connectionId));
    DeviceTreeItemData* device = model->deviceData(model->findDeviceItem(connectionId, address));
    if (!server || !device || !mainFrame)
        return;
    DeviceTreeItemData copy(*device);
    DevicePropertiesController dialog(app, mainFrame, copy, server->serverMajor, server->serverMinor,
                                      server->serverRevision);
    dialog.run();
}

void GUIController::showAdvancedSettings()
{
    if (!mainFrame)
        return;
    SettingsDialogController dialog(app, mainFrame);
    dialog.run();
}

void GUIController::showAbout()
{
    if (!mainFrame)
        return;
    AboutController dialog(mainFrame);
    dialog.run();
}

void GUIController::handleShowAboutDialog(wxThreadEvent&)
{
    showAbout();
}

void GUIController::showManualServers()
{
    if (!mainFrame)
        return;
    SpecifyHubsDialogController dialog(app, mainFrame);
    dialog.run();
}

void GUIController::showReverseClients(uint16_t connectionId)
{
    ConnectionTreeItemData* server = model->serverData(model->findServerItem(connectionId));
    if (!server || !mainFrame)
        return;
    // Builds text such as "2.4.5" from the three numbers, the form compareVersions is given for
    // the minimum as well.
    wxString version = wxString::Format("%u.%u.%u", unsigned(server->serverMajor), unsigned(server->serverMinor),
                                        unsigned(server->serverRevision));
    // A true result means the server is too old. The refusal is posted as an event, so
    // handleDisplaySingleMessageBox receives it like other single messages.
    if (compareVersions(version, "2.4.5")) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent("Requires version 2.4.5 or later of the Server", MessageBoxEvent::kDefaultStyle));
        return;
    }
    ReverseClientsDialogController dialog(mainFrame, server->serverSerial, server->secure);
    dialog.run();
}

void GUIController::showIgnoredDevices(uint16_t connectionId)
{
    if (!mainFrame)
        return;
    ManageIgnoresDialogController dialog(mainFrame, connectionId);
    dialog.run();
}

// Only the connection id is used from the payload; an event carrying a different payload is
// ignored.
void GUIController::handleShowManageIgnores(wxThreadEvent& event)
{
    auto request = payloadOf<AddressConnIdStringPayload>(event);
    if (request)
        showIgnoredDevices(request->connectionId);
}

// One viewer at a time: while one exists, a further request does nothing. The ping interval is
// read once, at creation, with 3 as the default, so a later change of the setting is not passed to
// an open viewer from here.
void GUIController::showLatencyStatistics()
{
    if (statisticsViewer || !mainFrame)
        return;
    int seconds = app->configReadInt("/Transport/PingInterval", 3);
    auto* viewer = new StatisticsViewer(mainFrame, seconds);
    viewer->Show();
    statisticsViewer = viewer;
    viewer->Bind(wxEVT_CLOSE_WINDOW, &GUIController::handleStatisticsViewerClose, this);
}

void GUIController::handleShowStatistics(wxThreadEvent&)
{
    showLatencyStatistics();
}

// Clearing the reference lets the next showLatencyStatistics build a new viewer. The handler is
// unbound before Destroy, so a further close event from the same window does not enter here again.
void GUIController::handleStatisticsViewerClose(wxCloseEvent& event)
{
    if (StatisticsViewer* viewer = statisticsViewer.get()) {
        viewer->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::handleStatisticsViewerClose, this);
        viewer->Destroy();
    }
    statisticsViewer = nullptr;
    event.Skip();
}

// Null when no viewer is open; the weak reference also clears itself if the window is deleted some
// other way.
StatisticsViewer* GUIController::getStatisticsViewer() const
{
    return statisticsViewer.get();
}
