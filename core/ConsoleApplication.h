#pragma once
#include <wx/app.h>

#include "core/LocalApplication.h"

// The console shell: control mode and the daemon.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override { return OnInitImpl(); }
    void OnFatalException() override { reportCrash(); }
    void OnInitCmdLine(wxCmdLineParser& parser) override { initCmdLine(parser); }
    bool OnCmdLineParsed(wxCmdLineParser& parser) override { return cmdLineParsed(parser); }
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    void WakeUpIdle() override
    {
        wxAppConsole::WakeUpIdle();
        noteMainLoopWoken();
    }

protected:
    bool runToolkitInit() override { return wxAppConsole::OnInit(); }
};

// Shared by both shells: -h prints the usage on standard output; a bad command line prints
// it with the error on standard error and ends with exit code 1.
bool printCmdLineHelp(wxCmdLineParser& parser);
bool reportCmdLineError(wxCmdLineParser& parser);
