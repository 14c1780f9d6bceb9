// The server administration window, opened from the server properties dialog.
#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "gui/GUIController.h"
#include "gui/MainFrame.h"
#include "serveradmin/ServerAdminController.h"

void GUIController::showServerAdministration(int connectionId)
{
    postIntEvent(EVT_REQUEST_SERVER_ADMIN, connectionId);
}

void GUIController::handleOpenServerAdmin(wxThreadEvent& event)
{
    auto payload = payloadOf<StartServerAdminPayload>(event);
    if (!payload)
        return;
    // The whole run happens inside the controller's constructor (modal dialogs).
    ServerAdminController run(getMainFrame(), *payload);
}
