/*
 * Connects wxApp's virtual callbacks to the LocalApplication side: start-up, crash, command line
 * and idle wake-ups are passed on. runToolkitInit leads the other way, giving access to wxApp's
 * own start-up without going through the OnInit override. Window events arrive through the
 * handlers.
 */
#pragma once
#include <wx/app.h>

#include "core/ConsoleApplication.h"
#include "core/LocalApplication.h"

// The graphical shell.
class GUIApplication : public wxApp, public LocalApplication {
public:
    GUIApplication();

    bool OnInit() override { return OnInitImpl(); }
    void OnFatalException() override { reportCrash(); }
    void OnInitCmdLine(wxCmdLineParser& parser) override { initCmdLine(parser); }
    bool OnCmdLineParsed(wxCmdLineParser& parser) override { return cmdLineParsed(parser); }
    void WakeUpIdle() override
    {
        wxApp::WakeUpIdle();
        noteMainLoopWoken();
    }
    bool OnCmdLineHelp(wxCmdLineParser& parser) override { return printCmdLineHelp(parser); }
    bool OnCmdLineError(wxCmdLineParser& parser) override { return reportCmdLineError(parser); }

    void handleActivateApp(wxActivateEvent& event);
    void handleSetMainFrameId(wxThreadEvent& event);
    void handleShowMainFrame(wxThreadEvent& event);

protected:
    bool runToolkitInit() override { return wxApp::OnInit(); }
    std::unique_ptr<Controller> createGUIController() override;
    int showQuestionBox(const wxString& text, long style) override;
    bool showPasswordBox(const wxString& prompt, wxString& answer) override;

private:
    // Kept as an id, not a pointer, so a closed window is looked up and not found.
    int mainFrameId = wxID_NONE;
};
