// Program entry: picks the application object and wires the subsystems into the core.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/ConsoleApplication.h"
#include "core/Globals.h"
#include "core/LogStartup.h"
#include "ipc/PosixIPCServer.h"
#include "kvmip/manager/LocalKvmManager.h"
#include "serverlink/ConnectionManager.h"
#include "usbdevice/LinuxClientDriver.h"
#include "usbdevice/LocalDeviceUse.h"
#ifdef QX_WITH_GUI
#include "gui/GUIApplication.h"
#include "kvmip/GuiKvmManager.h"
#endif

namespace {
void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    wxLogMessage("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg);
}

wxAppConsole* createApplication()
{
#ifdef QX_WITH_GUI
    if (!globals::consoleMode)
        return new GUIApplication();
#endif
    return new ConsoleApplication();
}

bool hasDisplay()
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}
}

int main(int argc, char** argv)
{
    // Before the toolkit starts and before any thread of ours (see LogStartup.h).
    prepareLoggingBeforeThreads();
    wxSetAssertHandler(assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initIPCPaths();

    globals::invocationName = argv[0];
    const char* slash = std::strrchr(argv[0], '/');
    globals::shortInvocationName = slash ? slash + 1 : argv[0];

    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-t") || !std::strcmp(argv[i], "--control") || !std::strcmp(argv[i], "-n")) {
            globals::consoleMode = true;
            break;
        }
    }
    // Without a display the window cannot open; the console object still serves -h,
    // --daemon and the hand-over to a running client.
    if (!hasDisplay())
        globals::consoleMode = true;
#ifndef QX_WITH_GUI
    globals::consoleMode = true;
#endif

    LocalApplication::setComponents(AppComponents{
        [](LocalApplication& app, bool daemon) -> std::unique_ptr<IPCServer> {
            return std::make_unique<PosixIPCServer>(&app, daemon);
        },
        [](LocalApplication& app) -> std::unique_ptr<ConnectionManagerBase> {
            return std::make_unique<ConnectionManager>(&app);
        },
        [](LocalApplication& app) -> std::unique_ptr<ClientDriver> {
            return std::make_unique<LinuxClientDriver>(&app);
        },
        preloadClientDriver,
        makeDeviceUse,
    });
    LocalApplication::setKvmManagerFactory([](LocalApplication& app) -> std::unique_ptr<KvmManagerComponent> {
#ifdef QX_WITH_GUI
        // The window's manager adds the KVM menus; the daemon and console keep the headless one.
        if (!globals::consoleMode)
            return makeGuiKvmManager(app);
#endif
        return makeHeadlessKvmManager(app);
    });

    wxApp::SetInitializerFunction(createApplication);
    wxEntry(argc, argv);
    return globals::exitCode;
}
