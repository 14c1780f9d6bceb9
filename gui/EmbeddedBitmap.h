#pragma once
#include <wx/icon.h>
#include <wx/string.h>

// The embedded PNG of that name as an icon; an invalid icon when there is no such PNG.
// Main thread only.
wxIcon getEmbeddedBitmap(const wxString& name);
