#pragma once
// A statistics dialog: the latency graph over a "Log to file" check box that, while ticked,
// appends every latency sample to a CSV file in the user's documents folder. The main
// window's statistics viewer and each KVM viewer's session statistics are made of it, each
// with its own title and file.

#include <cstdint>

#include <wx/dialog.h>

class wxCheckBox;
class wxCloseEvent;
class wxCommandEvent;
class wxThreadEvent;
class wxDateTime;
class LatencyGraph;

// One line of a statistics file: "YYYY-MM-DD HH:MM:SS,name,id,latency\n". A name holding
// a comma, quote or line break is quoted so that it stays one field of one line.
wxString formatStatisticsLine(const wxDateTime& when, const wxString& connectionName, uint16_t connectionId,
                              float latency);

class LatencyStatisticsDialog : public wxDialog {
public:
    static constexpr int kCheckBoxId = 1;

    // fileName: the CSV file's name in the documents folder.
    LatencyStatisticsDialog(wxWindow* parent, const wxString& title, long style, int secondsPerSample,
                            const wxString& fileName);
    ~LatencyStatisticsDialog() override;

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
    bool failureReported = false;  // one log line per dialog, not one per sample
};
