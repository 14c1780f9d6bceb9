#pragma once
// The statistics window of the main window: the latency graph over a "Log to file" check
// box that, while ticked, appends every sample to "qx_statistics.csv" in the documents folder.

#include "gui/LatencyStatisticsDialog.h"

class StatisticsViewer : public LatencyStatisticsDialog {
public:
    StatisticsViewer(wxWindow* parent, int secondsPerSample);
};
