#pragma once
// The latency history panel: for every connection the last 30 ping times as a coloured
// line over a time axis, with a legend. It listens to the latency and connection events
// on its own and repaints only when a sample arrives, a series goes, or it is resized.

#include <array>
#include <cstdint>
#include <map>

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>

class wxDC;
class wxPaintEvent;
class wxThreadEvent;

class LatencyEntry {
public:
    static constexpr int kSamples = 30;
    wxString name;
    wxString colourName;
    std::array<float, kSamples> samples {};  // oldest first; 0 = no sample
};

class LatencyGraph : public wxPanel {
public:
    static constexpr int kColourCount = 20;

    LatencyGraph(wxWindow* parent, int secondsPerSample);
    ~LatencyGraph() override;

    void addSample(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handlePaint(wxPaintEvent& event);
    void draw(wxDC& dc);

    // The top of the value axis: the next multiple of 10 above the integer part of the
    // largest sample, 0 without samples.
    static unsigned axisTop(float largest);
    // The colour name the next new series of the process gets (advances the cursor).
    static wxString nextColourName();
    static const char* colourNameAt(int index);

    const std::map<uint16_t, LatencyEntry>& getEntries() const { return entries; }
    int getSecondsPerSample() const { return secondsPerSample; }
    int getPaintCount() const { return paintCount; }

private:
    int secondsPerSample;
    wxColourDatabase colourDatabase;
    std::map<uint16_t, LatencyEntry> entries;
    int paintCount = 0;
};
