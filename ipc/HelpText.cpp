/*
 * Builds the help reply in a single pass over a constant table, so the order of the entries is the
 * order of the output. Descriptions holding "%s" are completed from the switch states the caller
 * passes in, and therefore offer the change a command would make, not the present state. Nothing
 * is kept between calls.
 */
#include "ipc/HelpText.h"

#include "core/Globals.h"

namespace {
struct HelpEntry {
    const char* description;
    // Printed as it stands, quotes included. For the "%s" entries it is also the key that
    // buildHelpText compares to find the switch, so both places must change together.
    const char* syntax;
};

// In the order users read them; "%s" descriptions name the switch's other position.
const HelpEntry kEntries[] = {
    {"List devices", "\"LIST\""},
    {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
    {"Use a device", "\"USE,<address>[,password]\""},
    {"Stop using a device", "\"STOP USING,<address>\""},
    {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Skyloom address>]\""},
    {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
    {"Device Information", "\"DEVICE INFO,<address>\""},
    {"Server Information", "\"SERVER INFO,<server name>\""},
    {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
    {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
    {"Turn auto-use all devices %s", "\"AUTO USE ALL\""},
    {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
    {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
    {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
    {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
    {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
    {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Skyloom address>\""},
    {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Skyloom address>\""},
    {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
    {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\""},
    {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\""},
    {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
    {"List manually specified hubs", "\"MANUAL HUB LIST\""},
    {"Get path of the client log", "\"GET LOG PATH\""},
    {"Clear client log", "\"CLEAR LOG\""},
    {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
    {"Turn auto-find %s", "\"AUTOFIND\""},
    {"Turn reverse lookup %s", "\"REVERSE\""},
    {"Turn reverse SSL lookup %s", "\"SSLREVERSE\""},
    {"Shutdown the client", "\"EXIT\""},
    {"Help", "\"HELP\""},
};

// Gives the position the switch would move to: with autoFind true, the line reads "Turn auto-find
// off".
const char* other(bool on)
{
    return on ? "off" : "on";
}
}

wxString buildHelpText(const HelpSwitches& sw, const wxString& invocation)
{
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kDisplayName, kVersion);
    for (const HelpEntry& e : kEntries) {
        wxString description = e.description;
        if (description.Contains("%s")) {
            const wxString syntax = e.syntax;
            // The last branch takes whatever "%s" entry the three comparisons miss. A further
            // switch entry needs its own comparison here, or it would show the state of
            // sslReverseLookup.
            bool on = syntax == "\"AUTO USE ALL\"" ? sw.autoUseAll
                : syntax == "\"AUTOFIND\""         ? sw.autoFind
                : syntax == "\"REVERSE\""          ? sw.reverseLookup
                                                   : sw.sslReverseLookup;
            description.Replace("%s", other(on));
        }
        // Both strings are appended, not used as a format, so a percent sign in the table needs no
        // escaping.
        text << description << ":\n    " << e.syntax << "\n";
    }
    // The path goes in as an argument, so percent signs in it are printed unchanged.
    text << wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", invocation);
    text << wxString::Format("\nE.g: Use a device, %s -t \"USE,GARNET.114\"", invocation);
    return text;
}
