#include "core/LogStartup.h"

#include <wx/log.h>
#include <wx/translation.h>

namespace {
// Takes the flush's records and drops them: it is the target only while the flush runs.
class DiscardingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};
}

void prepareLoggingBeforeThreads()
{
    // The per-thread record every thread's log-level check reads (its key, and the lock and
    // list that keep each thread's record): made by the first thread that asks for its own.
    // The untranslated-string cache is the one public way to ask for it on this thread.
    (void)wxTranslations::GetUntranslatedString(wxString());
    // The component levels' lock and table: every wxLogXXX and IsLevelEnabled goes through it.
    (void)wxLog::GetComponentLevel(wxString());
    // The trace masks' lock and list (wxLogTrace).
    (void)wxLog::IsAllowedTraceMask(wxString());
    // The lock of the records other threads leave for the main thread, and the repeat
    // counter's: created by a flush on the main thread. With no target the toolkit would
    // make its default one for the flush, so a silent one stands in; a target already set
    // takes whatever is waiting.
    wxLog* previous = wxLog::SetActiveTarget(nullptr);
    DiscardingLog discard;
    wxLog::SetActiveTarget(previous ? previous : &discard);
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
}
