#pragma once
// Turns a payload's XML element (the command interface's "EVT" command) into a thread
// event, accepting only what the event table allows for the element's "eventId".

#include <wx/event.h>
#include <wx/string.h>

// On success returns an empty text and sets event to a new, unqueued event: with the
// payload rebuilt from the element when the id is registered for exactly that class (one
// of the classes scripts may send), or with no payload when the id carries nothing.
// Otherwise returns the "ERROR..." reply and leaves event null.
wxString buildEventFromXML(const wxString& xml, wxThreadEvent*& event);
