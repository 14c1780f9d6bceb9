#pragma once
// The text that names a server inside configuration keys (auto-use rules, event hooks,
// saved device passwords, the command interface's marks).
//
// Server names, serials and interface names come from the network. They are escaped before
// they become part of a key, so a hostile server can neither climb out of the key's group
// ("/", "..") nor break the comma-separated password list (",").

#include <wx/string.h>

namespace devicekeys {

// Escapes one server-supplied text for use inside a key: "%", "/", "\\", ",", "=", "|",
// "[", "]", control characters, a leading "." or blank, a trailing blank and any "." that
// follows another "." become "%XX". Ordinary names and serials come out unchanged.
wxString escapeKeyPart(const wxString& text);

// The text that names a server in device keys: its name when qualifyByName, else its
// serial; "|" and the interface name appended when qualifyByInterface and the interface
// name is not empty. Each piece is escaped.
wxString qualifyServerName(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                           bool qualifyByName, bool qualifyByInterface);

}
