#pragma once
// Runs a client event hook: the user's command line through /bin/sh -c, waited for, with
// a time limit. The command inherits none of the client's descriptors (sockets, the
// vhci_hcd handles, the configuration file): its standard input is /dev/null and its
// output goes where the client's goes. A command that outlives the limit is ended with
// its whole process group.

#include <chrono>

#include <wx/string.h>

// The wait status of the shell (as system() reports it), or -1 when it could not start.
int runHookCommand(const wxString& command, std::chrono::milliseconds limit, bool* timedOut = nullptr);

// Runs the hook and logs "Executed <name> "<command>" returned <status>".
void executeHookLogged(const wxString& name, const wxString& command, std::chrono::milliseconds limit);
