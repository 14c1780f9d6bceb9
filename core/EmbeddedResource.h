#pragma once
#include <wx/string.h>

// An embedded file by its exact name (case matters), or the empty string. Text files are
// decoded from UTF-8; images (".png", ".svg") map each byte to the character of the same
// value, so converting back with ISO 8859-1 gives the exact bytes.
wxString getEmbeddedResource(const wxString& name);
