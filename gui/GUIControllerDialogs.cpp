// Entry points of the dialogs that the menus open. The dialogs themselves are built
// separately; until they are, each entry point only notes the request.
#include <wx/log.h>

#include "gui/GUIController.h"

void GUIController::showServerProperties(uint16_t connectionId)
{
    wxLogMessage("Server properties requested for connection %u", unsigned(connectionId));
}

void GUIController::showDeviceProperties(uint16_t connectionId, uint32_t address)
{
    wxLogMessage("Device properties requested for device %u on connection %u", unsigned(address),
                 unsigned(connectionId));
}

void GUIController::showAdvancedSettings()
{
    wxLogMessage("Advanced settings requested");
}

void GUIController::showAbout()
{
    wxLogMessage("About requested");
}

void GUIController::showManualServers()
{
    wxLogMessage("Manual servers requested");
}

void GUIController::showReverseClients(uint16_t connectionId)
{
    wxLogMessage("Reverse clients requested for connection %u", unsigned(connectionId));
}

void GUIController::showIgnoredDevices(uint16_t connectionId)
{
    wxLogMessage("Ignored devices requested for connection %u", unsigned(connectionId));
}

void GUIController::showLatencyStatistics()
{
    wxLogMessage("Latency statistics requested");
}
