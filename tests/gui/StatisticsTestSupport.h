#pragma once
// Driving a statistics dialog from the window tests: latency samples as the connections
// post them, the "Log to file" box, the CSV file's text and what the graph draws.

#include <cstdlib>

#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/dcmemory.h>
#include <wx/ffile.h>
#include <wx/image.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "gui/LatencyGraph.h"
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

// How many pixels of the graph, drawn off screen at the dialog's graph size, have the
// colour of this series (within a small distance: sloping lines are smoothed).
inline int seriesPixels(LatencyGraph* graph, uint16_t connectionId)
{
    wxBitmap bitmap(600, 260, 24);
    {
        wxMemoryDC dc(bitmap);
        graph->draw(dc);
    }
    const wxImage image = bitmap.ConvertToImage();
    const wxColour colour = wxTheColourDatabase->Find(graph->getEntries().at(connectionId).colourName);
    constexpr int kNear = 48;
    int hits = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            hits += std::abs(image.GetRed(x, y) - colour.Red()) <= kNear &&
                    std::abs(image.GetGreen(x, y) - colour.Green()) <= kNear &&
                    std::abs(image.GetBlue(x, y) - colour.Blue()) <= kNear;
    return hits;
}
