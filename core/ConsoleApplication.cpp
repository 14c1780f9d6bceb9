/*
 * Connects the console application's command-line hooks to two shared functions that print the
 * usage text.
 */
#include "core/ConsoleApplication.h"

#include <cstdio>

#include <wx/msgout.h>

#include "core/Globals.h"

ConsoleApplication::ConsoleApplication() : LocalApplication(this) {}

bool ConsoleApplication::OnCmdLineHelp(wxCmdLineParser& parser)
{
    return printCmdLineHelp(parser);
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    return reportCmdLineError(parser);
}

bool printCmdLineHelp(wxCmdLineParser& parser)
{
    std::fputs(parser.GetUsageString().utf8_str(), stdout);
    std::fflush(stdout);
    // False tells wxWidgets to stop starting up, so asking for help ends the program with the exit
    // code left untouched.
    return false;
}

bool reportCmdLineError(wxCmdLineParser& parser)
{
    std::fputs(parser.GetUsageString().utf8_str(), stderr);
    std::fflush(stderr);
    globals::exitCode = 1;
    return false;
}
