#pragma once
// The "HELP" reply: the command vocabulary for humans.
#include <wx/string.h>

struct HelpSwitches {
    bool autoUseAll = false;
    bool autoFind = true;
    bool reverseLookup = false;
    bool sslReverseLookup = false;
};

// invocation: the path the program was started as (shown in the examples).
wxString buildHelpText(const HelpSwitches& switches, const wxString& invocation);
