#include "core/Translation.h"

#include <map>
#include <mutex>

namespace {
std::mutex languageMutex;
wxString language;

// The texts the core needs before the embedded language table is in place.
const std::map<wxString, wxString>& builtinEnglish()
{
    static const std::map<wxString, wxString> table = {
        {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
    };
    return table;
}
}

void setCurrentLanguage(const wxString& code)
{
    std::lock_guard<std::mutex> lock(languageMutex);
    language = code;
}

wxString currentLanguage()
{
    std::lock_guard<std::mutex> lock(languageMutex);
    return language;
}

wxString translate(const wxString& key)
{
    auto it = builtinEnglish().find(key);
    return it == builtinEnglish().end() ? key : it->second;
}
