// The GUI test program: a real graphical application object (the desktop shell with its
// configuration in a temporary file) on an X display that the ctest wrapper starts.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/LogStartup.h"
#include "tests/gui/GuiTestSupport.h"

namespace {
char configName[] = "/tmp/qx-gui-test-XXXXXX";

// A toolkit assertion fails the running test instead of opening a modal box.
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE() << "toolkit assertion " << file << ":" << line << " " << func << ": " << cond << " " << msg;
    if (std::getenv("QX_ASSERT_TRAP"))
        std::raise(SIGTRAP);
}
}

GuiTestApp* GuiTestApp::instance = nullptr;

GuiTestApp::GuiTestApp()
{
    instance = this;
    int fd = ::mkstemp(configName);
    if (fd >= 0)
        ::close(fd);
    configPath = configName;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    prepareLoggingBeforeThreads();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: the window tests need an X server\n");
        return 77;
    }
    wxSetAssertHandler(failOnAssert);
    auto* app = new GuiTestApp;
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit could not open the display\n");
        return 77;
    }
    // A failing toolkit call must not open a modal log window nobody can close.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    app->initializeAndLoadConfig();
    int rc;
    {
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        rc = RUN_ALL_TESTS();
    }
    std::remove(configName);
    wxEntryCleanup();
    return rc;
}
