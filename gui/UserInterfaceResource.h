#pragma once
// The window resource "UserInterface.xrc": translated and loaded once per process.

#include <wx/string.h>

// The resource text translated for the language (missing keys in English) with the main
// window's style rewritten for this platform.
wxString prepareUserInterfaceResource(const wxString& language);

// Puts the prepared text into the memory file system and loads it (once; later calls only
// report whether the first load succeeded).
bool loadUserInterfaceResource(const wxString& language);
