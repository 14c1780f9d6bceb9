/*
 * Shows the live graph and, on request, appends the same samples to a text file. Logging consists
 * of a binding on the application object: ticking the box adds it, and unticking, closing or
 * destroying the dialog removes it through stopLogging. The file is opened and closed for each
 * sample, so no descriptor is held in between. The graph listens for itself and does not depend on
 * logging.
 */
#include "gui/LatencyStatisticsDialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/Translation.h"
#include "gui/LatencyGraph.h"

namespace {
wxString csvField(const wxString& text)
{
    if (text.find_first_of(",\"\r\n") == wxString::npos)
        return text;
    wxString quoted = text;
    // Inner quotes are doubled before the outer pair is added, or that pair would be doubled too:
    // a "b" becomes "a ""b""".
    quoted.Replace("\"", "\"\"");
    return "\"" + quoted + "\"";
}
}

wxString formatStatisticsLine(const wxDateTime& when, const wxString& connectionName, uint16_t connectionId,
                              float latency)
{
    // "%f" with a C-locale decimal point whatever the user's locale.
    wxString value = wxString::FromCDouble(double(latency), 6);
    // A latency of 12.5 on connection 7 named Lab ends the line with "Lab,7,12.500000".
    return wxString::Format("%s %s,%s,%u,%s\n", when.FormatISODate(), when.FormatISOTime(),
                            csvField(connectionName), unsigned(connectionId), value);
}

LatencyStatisticsDialog::LatencyStatisticsDialog(wxWindow* parent, const wxString& title, long style,
                                                 int secondsPerSample, const wxString& fileName)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, style, "dialog")
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    // The graph and the check box are child windows, which the toolkit destroys with the dialog,
    // so the members are plain pointers.
    graph = new LatencyGraph(this, secondsPerSample);
    column->Add(graph, 1, wxEXPAND, 0);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    checkBox = new wxCheckBox(this, kCheckBoxId, translate("LOG_TO_FILE_LABEL"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "check");
    row->Add(checkBox, 0, wxALL, 10);
    column->Add(row, 0, 0, 0);
    Bind(wxEVT_CHECKBOX, &LatencyStatisticsDialog::handleLogToFileCheckbox, this, kCheckBoxId);
    Bind(wxEVT_CLOSE_WINDOW, &LatencyStatisticsDialog::handleClose, this);
    SetSizer(column);
    SetSize(600, 300);
    filePath = wxStandardPaths::Get().GetDocumentsDir() + "/" + fileName;
}

LatencyStatisticsDialog::~LatencyStatisticsDialog()
{
    // Also when the dialog dies with its parent while logging: a queued sample must not
    // reach a freed dialog.
    stopLogging();
}

// May be called repeatedly: the flag makes sure that only an existing binding is removed.
void LatencyStatisticsDialog::stopLogging()
{
    if (!logging)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &LatencyStatisticsDialog::handleLatencyStatistic, this, EVT_CONNECTION_LATENCY);
    logging = false;
}

void LatencyStatisticsDialog::handleLogToFileCheckbox(wxCommandEvent&)
{
    if (checkBox->IsChecked()) {
        checkBox->SetLabel(wxString::Format(translate("LOGGING_DATA_TO"), filePath));
        // A second binding would write each sample twice, so a repeated event with the box still
        // ticked must not add one.
        if (!logging)
            wxTheApp->Bind(wxEVT_THREAD, &LatencyStatisticsDialog::handleLatencyStatistic, this, EVT_CONNECTION_LATENCY);
        logging = true;
    } else {
        stopLogging();
        checkBox->SetLabel(translate("LOG_TO_FILE_LABEL"));
    }
    // The two labels differ in length, so the row has to be laid out again.
    Layout();
}

void LatencyStatisticsDialog::handleLatencyStatistic(wxThreadEvent& event)
{
    event.Skip();
    auto sample = payloadOf<ConnectionLatencyStatisticPayload>(event);
    if (!sample)
        return;
    // O_APPEND puts each line at the current end of the file, and O_CREAT makes the file anew if
    // it was removed while logging. O_NOFOLLOW makes the call fail when the path itself is a
    // symbolic link.
    int fd = ::open(filePath.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // Only the message is limited to one. Later samples try again, so logging resumes once the
        // file can be opened.
        if (!failureReported)
            wxLogError("Cannot open %s for the latency statistics", filePath);
        failureReported = true;
        return;
    }
    // The text must outlive its UTF-8 buffer.
    const wxString text =
        formatStatisticsLine(wxDateTime::Now(), sample->connectionName, sample->connectionId, sample->latency);
    const wxScopedCharBuffer line = text.utf8_str();
    // The length is in UTF-8 bytes, not characters, and a partial write counts as a failure.
    if (::write(fd, line.data(), line.length()) != ssize_t(line.length()) && !failureReported) {
        wxLogError("Cannot write the latency statistics to %s", filePath);
        failureReported = true;
    }
    ::close(fd);
}

void LatencyStatisticsDialog::handleClose(wxCloseEvent& event)
{
    // The sample handler is detached before the dialog closes. Skip then passes the event on to
    // the toolkit's own close handling.
    stopLogging();
    Unbind(wxEVT_CLOSE_WINDOW, &LatencyStatisticsDialog::handleClose, this);
    event.Skip();
}
