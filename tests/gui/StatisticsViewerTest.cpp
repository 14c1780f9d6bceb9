// The latency graph and the statistics viewer: series, colours, axis, repaint only on new
// samples, and the CSV lines of "Log to file".
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/regex.h>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "gui/LatencyGraph.h"
#include "gui/StatisticsViewer.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/StatisticsTestSupport.h"
#include "tests/gui/TreeRecords.h"

namespace {
// Drives the viewer through a real controller built afresh for each test, so the window is reached
// by the controller's own calls and pointer rather than constructed here.
class StatisticsTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        makeController();
    }
    // Returns the pointer the controller holds once the events have settled; it can be null, so
    // callers assert it before use.
    StatisticsViewer* open()
    {
        controller->showLatencyStatistics();
        settle();
        return controller->getStatisticsViewer();
    }
    void close()
    {
        if (StatisticsViewer* viewer = controller->getStatisticsViewer())
            viewer->Close();
        // The dialog need not be gone when Close() returns; waiting for the controller's pointer
        // to become null lets a later open() start from no viewer.
        pumpUntil([&] { return controller->getStatisticsViewer() == nullptr; });
    }
};
}

TEST(LatencyGraphMaths, AxisTopAndColourCycle)
{
    EXPECT_EQ(LatencyGraph::axisTop(0), 0u);
    EXPECT_EQ(LatencyGraph::axisTop(0.4f), 10u);
    EXPECT_EQ(LatencyGraph::axisTop(9.5f), 10u);
    // A value on a multiple of ten moves up to the next one: 10.0 gives 20 while 9.5 gives 10.
    // Zero and negative latencies give 0.
    EXPECT_EQ(LatencyGraph::axisTop(10.0f), 20u);
    EXPECT_EQ(LatencyGraph::axisTop(123.9f), 130u);
    EXPECT_EQ(LatencyGraph::axisTop(-5.0f), 0u);
    EXPECT_STREQ(LatencyGraph::colourNameAt(0), "AQUAMARINE");
    EXPECT_STREQ(LatencyGraph::colourNameAt(19), "TAN");
    // The position in the cycle outlives a single call, so the test starts from whatever colour is
    // next. The following kColourCount - 1 calls must differ from it and one more must return to
    // it.
    wxString first = LatencyGraph::nextColourName();
    for (int i = 1; i < LatencyGraph::kColourCount; ++i)
        EXPECT_NE(LatencyGraph::nextColourName(), first);
    EXPECT_EQ(LatencyGraph::nextColourName(), first);
}

TEST(StatisticsLine, FormatAndQuotingOfHostileNames)
{
    wxDateTime when(18, wxDateTime::Dec, 2026, 1, 2, 3);
    EXPECT_EQ(formatStatisticsLine(when, "srv1", 1, 0.123f), "2026-12-18 01:02:03,srv1,1,0.123000\n");
    EXPECT_EQ(formatStatisticsLine(when, "a,b", 2, 1.5f), "2026-12-18 01:02:03,\"a,b\",2,1.500000\n");
    // A quote inside the name is doubled and the line end is kept within the quotes, so this one
    // record spans two text lines.
    EXPECT_EQ(formatStatisticsLine(when, "x\"y\nz", 3, 2), "2026-12-18 01:02:03,\"x\"\"y\nz\",3,2.000000\n");
}

TEST_F(StatisticsTest, SeriesFollowSamplesAndConnectionsAndRepaintOnlyOnChange)
{
    StatisticsViewer* viewer = open();
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->GetTitle(), "Statistics");
    EXPECT_EQ(viewer->GetSize(), wxSize(600, 300));
    // Opening again while open does nothing.
    controller->showLatencyStatistics();
    EXPECT_EQ(controller->getStatisticsViewer(), viewer);
    LatencyGraph* graph = viewer->getGraph();
    EXPECT_EQ(graph->getSecondsPerSample(), 3);
    // The values repeat 5, 6, 7, 8. The last one, i = 34, has remainder 2, so 7.0 must stand in
    // slot 29.
    for (int i = 0; i < 35; ++i)
        postSample(1, 5.0f + float(i % 4), "srv1");
    postSample(2, 0.4f, "srv2");
    settle();
    ASSERT_EQ(graph->getEntries().size(), 2u);
    // A reference into the graph's entries; it must not be used once series 1 is removed at the
    // end of the test.
    const LatencyEntry& first = graph->getEntries().at(1);
    EXPECT_EQ(first.name, "srv1");
    EXPECT_EQ(first.samples[29], 5.0f + 34 % 4);
    EXPECT_NE(first.samples[0], 0.0f);
    // One sample fills only the newest slot, so the slot before it is still zero.
    EXPECT_EQ(graph->getEntries().at(2).samples[28], 0.0f);

    // Idle: no repaint. A sample: one.
    ASSERT_TRUE(pumpUntil([&] { return graph->getPaintCount() > 0; }));
    settle();
    // The baseline is taken after settling, so paints left over from opening do not count as idle
    // repaints.
    int paints = graph->getPaintCount();
    settle();
    settle();
    EXPECT_EQ(graph->getPaintCount(), paints);
    postSample(2, 3.0f, "srv2");
    EXPECT_TRUE(pumpUntil([&] { return graph->getPaintCount() > paints; }));

    // The series is drawn in its colour.
    EXPECT_GT(seriesPixels(graph, 1), 30);
    EXPECT_TRUE(screenshot(viewer, "dialog_statistics"));

    // A connection that leaves the connected states loses its series.
    postEvent(EVT_CONNECTION_CHANGED, serverRecord(1, "srv1", kConnectionConnecting));
    settle();
    EXPECT_EQ(graph->getEntries().count(1), 0u);
    EXPECT_EQ(graph->getEntries().count(2), 1u);
    close();
}

TEST_F(StatisticsTest, LogToFileAppendsLinesOnlyWhileTicked)
{
    StatisticsViewer* viewer = open();
    ASSERT_TRUE(viewer);
    const wxString path = viewer->getFilePath();
    EXPECT_TRUE(path.EndsWith("/qx_statistics.csv"));
    wxFileName::Mkdir(wxFileName(path).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    // The pattern below covers the whole file, so lines left by an earlier run would break the
    // match.
    if (wxFileExists(path))
        wxRemoveFile(path);
    postSample(1, 0.123f, "srv1");
    settle();
    EXPECT_FALSE(wxFileExists(path));
    toggleLogging(viewer, true);
    EXPECT_TRUE(viewer->getCheckBox()->GetLabel().StartsWith("Logging data to "));
    postSample(1, 0.123f, "srv1");
    postSample(2, 12.5f, "a,b");
    settle();
    wxString text = readFile(path);
    // The clock is live, so only the shape of the time is matched; the anchors allow exactly these
    // two lines.
    wxRegEx line("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},srv1,1,0.123000\n"
                 "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},\"a,b\",2,12.500000\n$",
                 wxRE_ADVANCED);
    EXPECT_TRUE(line.Matches(text)) << text;
    toggleLogging(viewer, false);
    EXPECT_EQ(viewer->getCheckBox()->GetLabel(), "Log to file");
    postSample(1, 0.5f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), text);

    // Ticked, closed and opened again: logging starts off.
    toggleLogging(viewer, true);
    close();
    viewer = open();
    ASSERT_TRUE(viewer);
    EXPECT_FALSE(viewer->isLogging());
    postSample(1, 0.5f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), text);

    // A viewer that dies with its window while logging leaves no handler behind.
    toggleLogging(viewer, true);
    // Destroy() skips the close event, and wx deletes the dialog later, from the event loop. The
    // viewer pointer must not be used after the next settle().
    viewer->Destroy();
    settle();
    postSample(1, 0.7f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(controller->getStatisticsViewer(), nullptr);
    wxRemoveFile(path);
}
