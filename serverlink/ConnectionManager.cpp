#include "serverlink/ConnectionManager.h"

#include <wx/app.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/LocalApplication.h"

ConnectionManager::ConnectionManager(LocalApplication* app) : application(app)
{
    wxTheApp->Bind(wxEVT_THREAD, &ConnectionManager::handleShutdown, this, EVT_STOP_CONNECTIONS);
    wxTheApp->Bind(wxEVT_THREAD, &ConnectionManager::handleUnbind, this, EVT_CONNECTIONS_STOPPED);
    bound = true;
}

ConnectionManager::~ConnectionManager()
{
    unbindAll();
    if (shutdownThread.joinable())
        shutdownThread.join();
}

void ConnectionManager::unbindAll()
{
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ConnectionManager::handleShutdown, this, EVT_STOP_CONNECTIONS);
    wxTheApp->Unbind(wxEVT_THREAD, &ConnectionManager::handleUnbind, this, EVT_CONNECTIONS_STOPPED);
    bound = false;
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    if (shutdownThread.joinable())
        return;
    shutdownThread = std::thread([this] { shutdownThreadRoutine(); });
}

void ConnectionManager::shutdownThreadRoutine()
{
    postEvent(EVT_CONNECTIONS_STOPPED);
}

void ConnectionManager::handleUnbind(wxThreadEvent&)
{
    unbindAll();
    if (shutdownThread.joinable())
        shutdownThread.join();
    postEvent(EVT_SHUTDOWN_COMPLETE);
}
