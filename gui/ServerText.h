#pragma once
// Server-supplied texts on their way into menus and prompts: bounded, and never read as
// markup, mnemonics or accelerators.

#include <cstddef>

#include <wx/string.h>

// At most maxChars characters (an ellipsis marks a cut); control characters become blanks.
wxString boundedText(const wxString& text, size_t maxChars = 256);
// For a menu label: bounded, "&" doubled so it stays a character, tabs (accelerators) gone.
wxString menuLabelText(const wxString& text, size_t maxChars = 128);
// A zero-terminated text field of width bytes: read up to its first zero or its end.
wxString fixedFieldText(const unsigned char* field, size_t width);
