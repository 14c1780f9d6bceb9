#include "tests/gui/GuiTestSupport.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "core/Translation.h"

extern char** environ;

void settle()
{
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        while (loop && loop->Pending())
            loop->Dispatch();
        // Also what is not an X event yet: GTK paints from its frame clock.
        if (loop)
            loop->DispatchTimeout(1);
        wxTheApp->ProcessIdle();
    }
    wxLog::FlushActive();
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        settle();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool screenshot(wxWindow* window, const wxString& name)
{
    const char* dir = std::getenv("QX_SCREENSHOT_DIR");
    if (!dir || !window)
        return false;
    wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    // GTK maps and paints from its own main loop: run a real one for a moment.
    window->Raise();
    window->Refresh();
    {
        wxGUIEventLoop loop;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
        timer.StartOnce(400);
        loop.Run();
    }
    wxRect r = window->GetScreenRect();
    wxString path = wxString(dir) + "/" + name + ".png";
    // The X server's own copy of the screen (ImageMagick), else the toolkit's screen DC.
    // Waited for directly: a synchronous toolkit execute relies on the child's exit signal
    // reaching its handler, which a program with GL and other threads can lose, and then
    // it waits for ever.
    const std::string geometry = wxString::Format("%dx%d+%d+%d", r.width, r.height, r.x, r.y).utf8_string();
    const std::string file = path.utf8_string();
    const char* argv[] = {"import", "-window", "root", "-crop", geometry.c_str(), "+repage", file.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    wxBitmap bitmap(r.width, r.height, 24);
    {
        wxScreenDC screen;
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    return bitmap.SaveFile(path, wxBITMAP_TYPE_PNG);
}

void ControllerTest::SetUp()
{
    setCurrentLanguage("EN-US");
    settle();
}

void ControllerTest::TearDown()
{
    if (controller) {
        controller->stop();
        controller.reset();
    }
    settle();
}

void ControllerTest::makeController(const wxString& logTarget)
{
    controller = std::make_unique<GUIController>(logTarget, &app(), false);
    controller->start();
    settle();
}
