/*
 * Keeps a sliding window of samples for each connection and draws all of them on one shared scale.
 * Latency events reach addSample through the application object; it shifts the series and requests
 * a repaint, and the paint handler then rebuilds the whole picture from the map. A series starts
 * with its connection's first sample and ends when a connection event arrives with the lowest
 * state bit clear. The constructor's bindings on the application must be undone before the panel
 * goes.
 */
#include "gui/LatencyGraph.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/pen.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/ConnectionEvent.h"
#include "core/Payloads.h"
#include "core/Translation.h"

namespace {
// The names are looked up in the toolkit's colour database while drawing, so an entry has to be a
// name known there. The list must hold kColourCount entries, or the rest would be null pointers.
const char* const kColourNames[LatencyGraph::kColourCount] = {
    "AQUAMARINE", "BLACK", "BLUE", "BLUE VIOLET", "BROWN", "CADET BLUE", "CORAL",
    "CORNFLOWER BLUE", "CYAN", "DARK GREY", "DARK GREEN", "DARK OLIVE GREEN", "DARK ORCHID",
    "DARK SLATE BLUE", "DARK SLATE GREY", "DARK TURQUOISE", "DIM GREY", "FIREBRICK",
    "FOREST GREEN", "TAN"};
// Shared by every graph of the process so that series opened later differ in colour.
int colourCursor = 0;

// The id tells apart connections that share a name, as in "Lab (7)".
wxString legendLabel(const LatencyEntry& entry, uint16_t connectionId)
{
    return wxString::Format("%s (%u)", entry.name, unsigned(connectionId));
}
}

const char* LatencyGraph::colourNameAt(int index)
{
    // The second modulo brings negative indexes into range: -1 gives 19, the last name, and 20
    // wraps to 0.
    return kColourNames[((index % kColourCount) + kColourCount) % kColourCount];
}

wxString LatencyGraph::nextColourName()
{
    wxString name = kColourNames[colourCursor];
    // The cursor stays within 0 to 19, so the lookup above needs no check. After twenty series the
    // colours repeat.
    colourCursor = (colourCursor + 1) % kColourCount;
    return name;
}

unsigned LatencyGraph::axisTop(float largest)
{
    // The negated test also catches a value that is not a number, for which each comparison is
    // false.
    if (!(largest > 0))
        return 0;
    // Bounded so a hostile latency cannot overflow the axis arithmetic.
    float clamped = std::min(largest, 1.0e8f);
    // A largest sample of 37.5 gives 40, and exactly 40 gives 50, so the highest point stays below
    // the top of the axis unless it was clamped.
    return (unsigned(clamped) / 10 + 1) * 10;
}

LatencyGraph::LatencyGraph(wxWindow* parent, int seconds)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "panel"),
      secondsPerSample(seconds)
{
    // wxAutoBufferedPaintDC needs this style: the background is then painted in handlePaint alone,
    // which avoids flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &LatencyGraph::handlePaint, this);
    // The events are taken from the application object, so several graphs can follow the same
    // samples.
    wxTheApp->Bind(wxEVT_THREAD, &LatencyGraph::addSample, this, EVT_CONNECTION_LATENCY);
    wxTheApp->Bind(wxEVT_THREAD, &LatencyGraph::handleConnectionEvent, this, EVT_CONNECTION_CHANGED);
}

LatencyGraph::~LatencyGraph()
{
    // The application outlives the panel, and a binding left behind would call into a destroyed
    // graph. The arguments must match those of Bind.
    wxTheApp->Unbind(wxEVT_THREAD, &LatencyGraph::addSample, this, EVT_CONNECTION_LATENCY);
    wxTheApp->Unbind(wxEVT_THREAD, &LatencyGraph::handleConnectionEvent, this, EVT_CONNECTION_CHANGED);
}

void LatencyGraph::addSample(wxThreadEvent& event)
{
    event.Skip();
    auto sample = payloadOf<ConnectionLatencyStatisticPayload>(event);
    if (!sample)
        return;
    auto it = entries.find(sample->connectionId);
    // A new series starts as 30 zeros, which draw as gaps, so its line grows in from the right. It
    // takes its colour only here and keeps it until it is removed.
    if (it == entries.end()) {
        LatencyEntry entry;
        entry.name = sample->connectionName;
        entry.colourName = nextColourName();
        it = entries.emplace(sample->connectionId, std::move(entry)).first;
    }
    auto& samples = it->second.samples;
    // Rotating moves the oldest value to the back, where it is overwritten: 5, 6, 7 with a new 8
    // becomes 6, 7, 5 and then 6, 7, 8.
    std::rotate(samples.begin(), samples.begin() + 1, samples.end());
    // A negative or not-a-number time cannot be drawn: it leaves a gap like a lost ping.
    samples.back() = sample->latency > 0 ? sample->latency : 0.0f;
    Refresh();
}

void LatencyGraph::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    auto record = payloadOf<ConnectionEvent>(event);
    if (!record)
        return;
    // The erase count limits the repaint to connections that had a series. One that returns starts
    // with an empty history and the next colour.
    if ((record->state & 1) == 0 && entries.erase(record->connectionId))
        Refresh();
}

void LatencyGraph::handlePaint(wxPaintEvent&)
{
    ++paintCount;
    wxAutoBufferedPaintDC dc(this);
    draw(dc);
}

void LatencyGraph::draw(wxDC& dc)
{
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    const wxSize size = dc.GetSize();
    const int W = size.GetWidth();
    const int H = size.GetHeight();

    float largest = 0;
    for (const auto& e : entries)
        for (float s : e.second.samples)
            largest = std::max(largest, s);
    // All series share this scale, so one slow connection flattens the lines of the others.
    const unsigned T = axisTop(largest);

    wxCoord Lw = 0, tmpH = 0;
    dc.GetTextExtent(wxString::Format("%ums", T), &Lw, &tmpH);
    // The left margin follows the width of the top label, so the plot narrows as the values gain
    // digits.
    const int X0 = Lw + 10;
    wxCoord legendWidth = 0;
    for (const auto& e : entries) {
        wxCoord w = 0, h = 0;
        dc.GetTextExtent(legendLabel(e.second, e.first), &w, &h);
        legendWidth = std::max(legendWidth, w);
    }
    const int R = legendWidth + 10;
    const wxString title = translate("LATENCY_GRAPH_TITLE");
    wxCoord Tw = 0, Th = 0;
    dc.GetTextExtent(title, &Tw, &Th);
    const int Y0 = Th + 10;
    const int Yb = H - 40;
    // This is the distance from Y0 to Yb. With H 300 and Th 15 the plot runs from 25 to 260, which
    // is 235 pixels.
    const float Ph = float(H - (Th + 50));
    const float Pw = float(W - (X0 + R));

    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(title, (W - Tw) / 2, 5);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(X0, Y0, W - X0 - R + 1, H - Y0 - 39);

    dc.SetPen(wxPen(wxColour(240, 240, 240), 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(wxColour(200, 200, 200));
    for (int i = 1; i <= 9; ++i) {
        int y = int(Y0 + i * Ph / 10);
        dc.DrawLine(Lw + 11, y, W - R - 1, y);
        if (T != 0) {
            // Lines are counted from the top, so the values fall: with T at 50 they read 45, 40
            // and so on down to 5. T is a multiple of 10, which keeps the division exact.
            wxString label = wxString::Format("%u", unsigned(T - i * T / 10));
            wxCoord w = 0, h = 0;
            dc.GetTextExtent(label, &w, &h);
            dc.DrawText(label, Lw + 5 - w, y - h / 2);
        }
    }
    // The width is divided by 30 samples although they span only 29 steps, so the newest point
    // lies one step short of the right edge, where the "now" mark is put.
    const float S = Pw / LatencyEntry::kSamples;
    for (int i = 1; i <= 29; ++i) {
        int x = int(X0 + i * S);
        dc.DrawLine(x, Th + 11, x, H - 41);
    }
    // Without a sample above zero only the title, frame and grid are drawn. Leaving here also
    // keeps T from being a zero divisor below.
    if (T == 0)
        return;

    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText("0ms", 5, Yb - Th / 2);
    dc.DrawLine(Lw + 5, Yb, X0, Yb);
    dc.DrawLine(X0, Yb, X0, H - 35);
    dc.DrawText(wxString::Format("%ums", T), 5, Y0 - Th / 2);
    dc.DrawLine(Lw + 5, Y0, X0, Y0);
    const int Xn = int(X0 + 29 * S);
    const wxString now = translate("LATENCY_NOW");
    wxCoord nw = 0, nh = 0;
    dc.GetTextExtent(now, &nw, &nh);
    dc.DrawText(now, Xn - nw / 2, H - 35);
    dc.DrawLine(Xn, Yb, Xn, H - 35);
    const wxString agoFormat = translate("LATENCY_NSEC_AGO");
    // The translated text is used as a format and must take exactly one integer. At 5 seconds a
    // sample this mark says 150 and the middle one 75.
    dc.DrawText(wxString::Format(agoFormat, 30 * secondsPerSample), X0, H - 35);
    dc.SetTextForeground(wxColour(200, 200, 200));
    const wxString middle = wxString::Format(agoFormat, int(unsigned(secondsPerSample * 30 * 0.5)));
    wxCoord mw = 0, mh = 0;
    dc.GetTextExtent(middle, &mw, &mh);
    dc.DrawText(middle, int(X0 + Pw / 2) - mw / 2, H - 35);

    int q = 0;
    for (const auto& e : entries) {
        wxColour colour = colourDatabase.Find(e.second.colourName);
        dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
        dc.SetTextForeground(colour);
        dc.DrawText(legendLabel(e.second, e.first), W - legendWidth - 5, Y0 + q * Th);
        const auto& s = e.second.samples;
        for (int i = 0; i + 1 < LatencyEntry::kSamples; ++i) {
            // A segment needs a sample at both ends, so a single sample between two gaps is not
            // visible.
            if (s[i] == 0 || s[i + 1] == 0)
                continue;
            // Screen rows grow downwards, so heights are subtracted from the base line: a sample
            // of 20 with T 50 and Ph 235 lies 94 pixels above Yb.
            dc.DrawLine(int(X0 + i * S), Yb - int(s[i] / T * Ph), int(X0 + (i + 1) * S), Yb - int(s[i + 1] / T * Ph));
        }
        ++q;
    }
}
