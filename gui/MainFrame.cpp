/*
 * Registers the window class with the toolkit so that it can be created by name.
 */
#include "gui/MainFrame.h"

wxIMPLEMENT_DYNAMIC_CLASS(MainFrame, wxFrame);
