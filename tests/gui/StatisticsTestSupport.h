#pragma once
// Driving a statistics dialog from the window tests: latency samples as the connections
// post them, the "Log to file" box, and the CSV file's text.

#include <wx/checkbox.h>
#include <wx/ffile.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "gui/LatencyStatisticsDialog.h"

inline void postSample(uint16_t connectionId, float latency, const wxString& name)
{
    ConnectionLatencyStatisticPayload sample;
    sample.connectionId = connectionId;
    sample.latency = latency;
    sample.connectionName = name;
    postEvent(EVT_CONNECTION_LATENCY, sample);
}

// The file's text; empty when it cannot be read.
inline wxString readFile(const wxString& path)
{
    wxString text;
    wxFFile file(path, "r");
    if (file.IsOpened())
        file.ReadAll(&text);
    return text;
}

// Ticks or unticks the box as a click does.
inline void toggleLogging(LatencyStatisticsDialog* dialog, bool on)
{
    dialog->getCheckBox()->SetValue(on);
    wxCommandEvent click(wxEVT_CHECKBOX, LatencyStatisticsDialog::kCheckBoxId);
    click.SetInt(on ? 1 : 0);
    click.SetEventObject(dialog->getCheckBox());
    dialog->getCheckBox()->ProcessWindowEvent(click);
}
