#pragma once
// The statistics window of the main window: the latency graph over a "Log to file" check
// box that, while ticked, appends every sample to "qx_statistics.csv" in the documents folder.

#include <cstdint>

#include <wx/dialog.h>

class wxCheckBox;
class wxCloseEvent;
class wxCommandEvent;
class wxThreadEvent;
class wxDateTime;
class LatencyGraph;

// One line of the statistics file: "YYYY-MM-DD HH:MM:SS,name,id,latency\n". A name holding
// a comma, quote or line break is quoted so that it stays one field of one line.
wxString formatStatisticsLine(const wxDateTime& when, const wxString& connectionName, uint16_t connectionId,
                              float latency);

class StatisticsViewer : public wxDialog {
public:
    static constexpr int kCheckBoxId = 1;

    StatisticsViewer(wxWindow* parent, int secondsPerSample);
    ~StatisticsViewer() override;

    void handleLogToFileCheckbox(wxCommandEvent& event);
    void handleLatencyStatistic(wxThreadEvent& event);
    void handleClose(wxCloseEvent& event);

    const wxString& getFilePath() const { return filePath; }
    bool isLogging() const { return logging; }
    wxCheckBox* getCheckBox() const { return checkBox; }
    LatencyGraph* getGraph() const { return graph; }

private:
    void stopLogging();

    wxCheckBox* checkBox = nullptr;
    LatencyGraph* graph = nullptr;
    wxString filePath;
    bool logging = false;
    bool failureReported = false;  // one log line per viewer, not one per sample
};
