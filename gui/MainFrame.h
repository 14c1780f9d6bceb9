#pragma once
#include <wx/frame.h>

// The main window; filled from the resource object "mainFrame". Its behaviour lives in
// GUIController, which binds the handlers.
class MainFrame : public wxFrame {
public:
    MainFrame() = default;

private:
    wxDECLARE_DYNAMIC_CLASS(MainFrame);
};
