#pragma once
// The KVM dialog resource "KVMIPUserInterface.xrc": its labels are keys of the KVM text
// table, translated before it is loaded into the global resource.

#include <wx/string.h>

// The resource text with every key of the language's section replaced by its text, then
// the keys that section lacks by their English texts.
wxString prepareKvmResource(const wxString& language);

// Adds the prepared text to the memory file system and loads it (once per process; later
// calls only report whether the first load succeeded). The memory file system handler is
// installed by the window before this runs.
bool loadKvmResource(const wxString& language);
