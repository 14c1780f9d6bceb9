/*
 * Configures the shared latency dialog as a resizable window with a translated title and its own
 * log file name.
 */
#include "gui/StatisticsViewer.h"

#include "core/Translation.h"

StatisticsViewer::StatisticsViewer(wxWindow* parent, int secondsPerSample)
    : LatencyStatisticsDialog(parent, translate("STATISTICS_BUTTON_LABEL"),
                              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER,
                              secondsPerSample, "qx_statistics.csv")
{
}
