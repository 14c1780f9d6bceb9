// The KVM viewer's two dialogs: the video format dialog (labels, the active format, the
// stream restart posted on a pick, what closing remembers) and the session statistics
// dialog (title following its own capture card, the CSV lines of "Log to file", closing
// while logging). A plain frame stands in for the viewer window.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/regex.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/weakref.h>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/Translation.h"
#include "gui/LatencyGraph.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/viewer/KVMSessionStatisticsViewer.h"
#include "kvmip/viewer/KVMSettings.h"
#include "tests/gui/DialogTestSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/StatisticsTestSupport.h"

namespace {
constexpr uint16_t kConn = 3;
// With kConn this names the one capture card under test. The tests make events for another device
// by adding 1 to either number.
constexpr uint32_t kCard = 11;

// The serial is the only field that varies. It becomes part of the configuration key, so two
// serials never share a remembered format.
OsDeviceBoundEventPayload captureCard(const wxString& serial)
{
    OsDeviceBoundEventPayload card;
    card.connectionId = kConn;
    card.address = kCard;
    card.connectionName = "srv1";
    card.deviceSerial = serial;
    card.osDevice = "/dev/video0";
    return card;
}

VideoFormatEntry format(uint32_t width, uint32_t height, uint32_t fps, uint32_t index)
{
    VideoFormatEntry e;
    e.width = width;
    e.height = height;
    e.fps = fps;
    e.formatIndex = index;
    return e;
}

const std::vector<VideoFormatEntry> kTwoFormats = {format(1920, 1080, 30, 2), format(1280, 720, 60, 5)};
// A format key holds the rate in the upper 32 bits and the format index in the lower 32. The first
// entry, 30 fps with index 2, gives (30 << 32) | 2, and its remembered form in the configuration
// is "30,2". The keys must match the entries of kTwoFormats in order.
constexpr uint64_t kFirstKey = (uint64_t(30) << 32) | 2;
constexpr uint64_t kSecondKey = (uint64_t(60) << 32) | 5;

// Gives each test a shown frame as the parent of its dialogs. The frame is held by a weak
// reference because some tests destroy it themselves to see what its dialogs do.
class KvmDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setCurrentLanguage("EN-US");
        viewer = new wxFrame(nullptr, wxID_ANY, "Rack 4 (srv1)");
        viewer->Show();
        settle();
    }
    void TearDown() override
    {
        // The reference is already null when the test destroyed the frame. Destroy only schedules
        // the deletion of a top-level window, so settle has to follow for the frame to be really
        // gone before the next test.
        if (viewer)
            viewer->Destroy();
        settle();
    }
    LocalApplication& app() { return *GuiTestApp::instance; }

    wxWeakRef<wxFrame> viewer;
};

// ---- video format dialog -------------------------------------------------------------

enum class Closing { Window, Escape, Enter };

wxChoice* choiceOf(wxDialog* dialog)
{
    return find<wxChoice>(*dialog, "formatChoice");
}

wxCheckBox* rememberOf(wxDialog* dialog)
{
    return find<wxCheckBox>(*dialog, "rememberResolutionCheckBox");
}

// SetSelection changes the choice without sending wxEVT_CHOICE, so the event a user's pick would
// cause is built and processed by hand. It is handled before this returns.
void pick(wxDialog* dialog, int item)
{
    wxChoice* choice = choiceOf(dialog);
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetInt(item);
    event.SetEventObject(choice);
    choice->ProcessWindowEvent(event);
}

// Sends the key straight to the dialog as wxEVT_CHAR_HOOK, so the result does not depend on which
// window has the keyboard focus.
void press(wxDialog* dialog, int keyCode)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = keyCode;
    key.SetEventObject(dialog);
    dialog->ProcessWindowEvent(key);
}
}

TEST_F(KvmDialogTest, FormatDialogListsTheFormatsAndSelectsTheActiveOne)
{
    struct Case {
        const char* name;
        std::vector<VideoFormatEntry> formats;
        uint64_t active;
        int selected;
    } cases[] = {
        {"first active", kTwoFormats, kFirstKey, 0},
        {"second active", kTwoFormats, kSecondKey, 1},
        // Same rate as one entry, index of the other: no match.
        {"no match", kTwoFormats, (uint64_t(30) << 32) | 5, wxNOT_FOUND},
        {"empty list", {}, 0, wxNOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, so no selection carries over. The dialog is inspected without
        // being shown, which is why no modal script is needed here.
        KVMSettings settings(app(), viewer, c.active, c.formats, captureCard("SER1"));
        wxDialog* dialog = settings.getDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->GetParent(), viewer.get());
        EXPECT_EQ(dialog->GetTitle(), "Rack 4 (srv1) Settings");
        EXPECT_EQ(find<wxStaticText>(*dialog, "imageFormatLabel")->GetLabel(), "Image Format");
        EXPECT_EQ(rememberOf(dialog)->GetLabel(), "Remember");
        EXPECT_FALSE(rememberOf(dialog)->IsChecked());
        wxChoice* choice = choiceOf(dialog);
        // Fatal on a mismatch, because the strings below are read by index and an index past the
        // end is an error in wxChoice.
        ASSERT_EQ(choice->GetCount(), c.formats.size());
        if (!c.formats.empty()) {
            EXPECT_EQ(choice->GetString(0), "1920x1080 x 30fps");
            EXPECT_EQ(choice->GetString(1), "1280x720 x 60fps");
        }
        EXPECT_EQ(choice->GetSelection(), c.selected);
    }
}

TEST_F(KvmDialogTest, FormatDialogPostsEveryPickAndRemembersOnlyOnATickedClose)
{
    // Only a window close with the box ticked and a format selected writes to the configuration,
    // as rate and index: picking item 1 gives "60,5". Escape and Enter end with 0 and write
    // nothing even when ticked. In "no match" the key joins the rate of one entry to the index of
    // the other, so nothing is selected and there is nothing to remember.
    struct Case {
        const char* name;
        std::vector<VideoFormatEntry> formats;
        uint64_t active;
        int pickItem;     // -1: no pick
        bool tick;
        Closing closing;
        int otherKey;     // 0: none; a key pressed before closing that must not close
        int result;
        const char* stored;  // "": nothing written
    } cases[] = {
        {"ticked close", kTwoFormats, kFirstKey, 1, true, Closing::Window, 0, KVMSettings::kClosedResult, "60,5"},
        {"unticked close", kTwoFormats, kFirstKey, 1, false, Closing::Window, 0, KVMSettings::kClosedResult, ""},
        {"ticked escape", kTwoFormats, kFirstKey, 1, true, Closing::Escape, 0, 0, ""},
        {"ticked enter", kTwoFormats, kFirstKey, 1, true, Closing::Enter, 'A', 0, ""},
        {"active kept", kTwoFormats, kFirstKey, -1, true, Closing::Window, WXK_TAB, KVMSettings::kClosedResult,
         "30,2"},
        {"no match", kTwoFormats, (uint64_t(60) << 32) | 2, -1, true, Closing::Window, 0, KVMSettings::kClosedResult,
         ""},
        {"empty list", {}, kFirstKey, -1, true, Closing::Window, 0, KVMSettings::kClosedResult, ""},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A serial of its own per case: nothing a previous case stored can show up here.
        const OsDeviceBoundEventPayload card = captureCard(wxString::Format("SER-%d", ++caseNumber));
        // The key is made of connection name and serial, here for example "srv1.SER-1" at its end.
        // It must be spelled as the dialog writes it, or the cases that expect an empty value
        // would pass without proving anything.
        const wxString configKey = "/KVM/Video_ActiveFormatBySerial.srv1." + card.deviceSerial;
        // Created before the dialog and once per case, so it sees all posts of this case and none
        // of an earlier one.
        EventRecorder recorder({EVT_KVM_SET_RESOLUTION});
        KVMSettings settings(app(), viewer, c.active, c.formats, card);
        // Starts as true so that the cases without an extra key pass the check after the dialog
        // has closed.
        bool stillOpenAfterOtherKey = true;
        // showModal blocks until the dialog ends, so the steps that drive and close it must be set
        // up beforehand. Each path through the script has to end the dialog.
        ModalScript script([&](wxDialog* dialog) {
            if (c.pickItem >= 0)
                pick(dialog, c.pickItem);
            // SetValue sends no checkbox event, so the dialog has to read the state of the box
            // when it closes.
            rememberOf(dialog)->SetValue(c.tick);
            if (c.otherKey) {
                press(dialog, c.otherKey);
                // IsModal turns false as soon as a key has ended the modal loop, even though the
                // dialog object still exists.
                stillOpenAfterOtherKey = dialog->IsModal();
            }
            if (caseNumber == 1) {
                EXPECT_TRUE(screenshot(dialog, "kvm_dialog_settings"));
            }
            switch (c.closing) {
            case Closing::Window:
                dialog->Close();
                break;
            case Closing::Escape:
                press(dialog, WXK_ESCAPE);
                break;
            case Closing::Enter:
                press(dialog, WXK_RETURN);
                break;
            }
        });
        EXPECT_EQ(settings.showModal(), c.result);
        // Without this, a showModal that returned early with the expected number would go
        // unnoticed.
        EXPECT_TRUE(script.ran);
        EXPECT_TRUE(stillOpenAfterOtherKey);
        // Lets queued events reach the recorder before they are counted.
        settle();
        EXPECT_EQ(app().configReadString(configKey, ""), c.stored);
        // Closing alone must not restart the stream, not even when it remembers the format.
        if (c.pickItem < 0) {
            EXPECT_EQ(recorder.count(EVT_KVM_SET_RESOLUTION), 0u);
        } else {
            ASSERT_EQ(recorder.count(EVT_KVM_SET_RESOLUTION), 1u);
            auto posted = payloadOf<KVMIPSetResolutionPayload>(*recorder.of(EVT_KVM_SET_RESOLUTION)[0]);
            ASSERT_TRUE(posted);
            // Each case with a pick takes item 1, so the second format's key is the right one
            // throughout.
            EXPECT_EQ(posted->formatKey, kSecondKey);
            EXPECT_EQ(posted->connectionId, kConn);
            EXPECT_EQ(posted->address, kCard);
        }
    }
}

TEST_F(KvmDialogTest, FormatDialogGoneWithItsViewerIsNotDestroyedTwice)
{
    auto settings = std::make_unique<KVMSettings>(app(), viewer, kFirstKey, kTwoFormats, captureCard("SER1"));
    ASSERT_TRUE(settings->getDialog());
    // The dialog is a child of the frame and is deleted with it, while the settings object lives
    // on.
    viewer->Destroy();
    settle();
    EXPECT_EQ(settings->getDialog(), nullptr);
    // With the dialog gone this has to return at once. Nothing could close a modal loop here, as
    // no script is installed.
    EXPECT_EQ(settings->showModal(), 0);
    // Destroyed explicitly, so that the destructor runs inside the test with its dialog already
    // deleted.
    settings.reset();
}

// ---- session statistics dialog ---------------------------------------------------------

namespace {
// Matches only the shape of a timestamp, since its value depends on when the test runs.
const char* const kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

class KvmStatisticsTest : public KvmDialogTest {
protected:
    void SetUp() override
    {
        KvmDialogTest::SetUp();
        // The file lives in the documents folder: only ever one of a private test home.
        const wxString documents = wxStandardPaths::Get().GetDocumentsDir();
        const char* home = std::getenv("HOME");
        // The tests delete and write a file with a fixed name, so they run only if HOME lies under
        // the temporary directory and the documents folder lies under HOME. The skip comes before
        // path is set, which keeps TearDown from removing a user's file.
        if (!home || !wxString(home).StartsWith(wxFileName::GetTempDir()) || !documents.StartsWith(home))
            GTEST_SKIP() << "needs the private HOME of run_under_xvfb.sh, not " << documents;
        wxFileName::Mkdir(documents, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        path = documents + "/qx_kvm_statistics.csv";
        if (wxFileExists(path))
            wxRemoveFile(path);
    }
    void TearDown() override
    {
        // The dialog goes first, then the file, then the frame: a dialog that still logged could
        // write the file again after its removal.
        if (dialog)
            dialog->Destroy();
        settle();
        if (!path.empty() && wxFileExists(path))
            wxRemoveFile(path);
        KvmDialogTest::TearDown();
    }
    // Opens the dialog as the viewer does, with a stand-in for the viewer's close handler.
    KVMSessionStatisticsViewer* open(const OsDeviceBoundEventPayload& card)
    {
        // The name is fetched through a callback that reads targetName at each call, so a test can
        // rename the target while the dialog is open.
        auto* made = new KVMSessionStatisticsViewer(viewer, app(), card, [this] { return targetName; });
        // Destroy deletes the dialog only later, so the reference is cleared at once to mark it as
        // closed. Skip lets the dialog's own close handling run as well. A test must not use the
        // returned pointer after closing.
        made->Bind(wxEVT_CLOSE_WINDOW, [this, made](wxCloseEvent& event) {
            made->Destroy();
            dialog = nullptr;
            event.Skip();
        });
        made->Show();
        dialog = made;
        settle();
        return made;
    }

    wxString targetName = "Rack 4";
    wxWeakRef<KVMSessionStatisticsViewer> dialog;
    wxString path;
};
}

namespace {
// The viewer takes the new target name from the same status event, with a handler bound
// before its dialog's.
class RenamingViewer : public wxEvtHandler {
public:
    RenamingViewer(wxString& name, const wxString& next) : name(name), next(next)
    {
        // wxWidgets tries the handler bound last first, so this one runs after those bound later
        // on wxTheApp. A title built directly in such a later handler would still show the old
        // name. The object must therefore be created before the dialog.
        wxTheApp->Bind(wxEVT_THREAD, &RenamingViewer::handleUpdateStatus, this, EVT_KVM_UPDATE_STATUS);
    }
    ~RenamingViewer() override
    {
        // Needed because wxTheApp outlives this object. Unbind finds the handler only if it is
        // given the same arguments as Bind.
        wxTheApp->Unbind(wxEVT_THREAD, &RenamingViewer::handleUpdateStatus, this, EVT_KVM_UPDATE_STATUS);
    }
    void handleUpdateStatus(wxThreadEvent& event)
    {
        // Passes the event on, otherwise handlers bound earlier would not see it.
        event.Skip();
        auto status = payloadOf<QualifiedAddressPayload>(event);
        if (status && status->connectionId == kConn && status->address == kCard)
            name = next;
    }

private:
    // Refers to the fixture's targetName, so a change here shows in the next call of the dialog's
    // name callback.
    wxString& name;
    wxString next;
};
}

TEST_F(KvmStatisticsTest, TitleFollowsTheStatusOfItsOwnCaptureCardOnly)
{
    RenamingViewer renaming(targetName, "Rack 5");
    // The interval is 7 when the dialog opens and 3 right after. The graph is expected to keep 7,
    // so a later change of the setting must not rescale an open graph.
    app().configWriteInt("/Transport/PingInterval", 7, true);
    KVMSessionStatisticsViewer* stats = open(captureCard("SER1"));
    app().configWriteInt("/Transport/PingInterval", 3, true);
    EXPECT_EQ(stats->GetTitle(), "Rack 4 KVM Session Statistics");
    EXPECT_EQ(stats->GetParent(), viewer.get());
    EXPECT_EQ(stats->GetSize(), wxSize(600, 300));
    EXPECT_EQ(stats->getGraph()->getSecondsPerSample(), 7);
    EXPECT_EQ(stats->getCheckBox()->GetLabel(), "Log to file");
    EXPECT_FALSE(stats->isLogging());

    // Each payload differs from the card in one number only, address first and connection second,
    // so a filter that compares just one of them fails.
    for (const QualifiedAddressPayload& other : {QualifiedAddressPayload(kCard + 1, kConn),
                                                 QualifiedAddressPayload(kCard, kConn + 1)}) {
        postEvent(EVT_KVM_UPDATE_STATUS, other);
        settle();
        EXPECT_EQ(stats->GetTitle(), "Rack 4 KVM Session Statistics");
    }
    postEvent(EVT_KVM_UPDATE_STATUS, QualifiedAddressPayload(kCard, kConn));
    settle();
    EXPECT_EQ(stats->GetTitle(), "Rack 5 KVM Session Statistics");

    // Another device's status does not bring back a stale name either.
    targetName = "Rack 6";
    // The renaming handler ignores this address too, so targetName stays "Rack 6". A dialog that
    // refreshed its title on any status would show that name.
    postEvent(EVT_KVM_UPDATE_STATUS, QualifiedAddressPayload(kCard + 1, kConn));
    settle();
    EXPECT_EQ(stats->GetTitle(), "Rack 5 KVM Session Statistics");

    // A few pings of two servers: both series are drawn, each in its colour.
    for (int i = 0; i < 12; ++i) {
        postSample(1, 4.5f + float(i % 3), "srv1");
        postSample(2, 9.0f - float(i % 4), "srv2");
    }
    settle();
    EXPECT_EQ(stats->getGraph()->getEntries().size(), 2u);
    EXPECT_GT(seriesPixels(stats->getGraph(), 1), 30);
    EXPECT_GT(seriesPixels(stats->getGraph(), 2), 30);
    EXPECT_TRUE(screenshot(stats, "kvm_dialog_session_statistics"));

    // Gone before the status event is handled: nothing runs on the freed dialog.
    postEvent(EVT_KVM_UPDATE_STATUS, QualifiedAddressPayload(kCard, kConn));
    stats->Close();
    EXPECT_TRUE(pumpUntil([&] { return !dialog; }));
    settle();
}

TEST_F(KvmStatisticsTest, LogToFileAppendsExactLinesOnlyWhileTicked)
{
    // Lines of an earlier session stay: the file is only appended to.
    {
        // The inner scope closes the file, and so flushes it, before the dialog opens it for
        // appending.
        wxFFile earlier(path, "w");
        ASSERT_TRUE(earlier.IsOpened());
        earlier.Write("earlier line\n");
    }
    KVMSessionStatisticsViewer* stats = open(captureCard("SER1"));
    EXPECT_EQ(stats->getFilePath(), path);
    postSample(3, 11.0f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), "earlier line\n");

    toggleLogging(stats, true);
    EXPECT_EQ(stats->getCheckBox()->GetLabel(), "Logging data to " + path);
    postSample(3, 12.5f, "srv1");
    postSample(3, 13.0f, "srv1");
    settle();
    const wxString stamp = kStamp;
    // The anchors make this match the whole file, so a header, a duplicate or a stray line fails
    // it. Values carry six decimals, 12.5 as 12.500000, and the samples are exact in binary, so no
    // rounding shows.
    wxRegEx twoLines("^earlier line\n" + stamp + ",srv1,3,12.500000\n" + stamp + ",srv1,3,13.000000\n$",
                     wxRE_ADVANCED);
    const wxString logged = readFile(path);
    EXPECT_TRUE(twoLines.Matches(logged)) << logged;

    toggleLogging(stats, false);
    EXPECT_EQ(stats->getCheckBox()->GetLabel(), "Log to file");
    postSample(3, 14.0f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), logged);

    // Ticked again: the same file goes on, no header.
    toggleLogging(stats, true);
    postSample(4, 0.25f, "srv2");
    settle();
    const wxString all = readFile(path);
    ASSERT_TRUE(all.StartsWith(logged)) << all;
    // Matches only what came after the earlier content, which must be exactly one line.
    wxRegEx appended("^" + stamp + ",srv2,4,0.250000\n$", wxRE_ADVANCED);
    EXPECT_TRUE(appended.Matches(all.Mid(logged.length()))) << all;
}

TEST_F(KvmStatisticsTest, ClosingOrLosingTheDialogWhileLoggingStopsTheWriting)
{
    KVMSessionStatisticsViewer* stats = open(captureCard("SER1"));
    toggleLogging(stats, true);
    postSample(3, 1.0f, "srv1");
    settle();
    const wxString logged = readFile(path);
    // Proves that logging worked, since otherwise the unchanged file below would mean nothing.
    ASSERT_FALSE(logged.empty());
    stats->Close();
    ASSERT_TRUE(pumpUntil([&] { return !dialog; }));
    postSample(3, 2.0f, "srv1");
    settle();
    EXPECT_EQ(readFile(path), logged);

    // A dialog that dies with its viewer while logging leaves no handler behind.
    stats = open(captureCard("SER1"));
    // Logging is not carried over from the dialog closed before it.
    EXPECT_FALSE(stats->isLogging());
    toggleLogging(stats, true);
    // Unlike Close, this sends the dialog no close event, so the handler bound in open does not
    // run. Logging has to end through the dialog's destruction alone.
    viewer->Destroy();
    ASSERT_TRUE(pumpUntil([&] { return !dialog && !viewer; }));
    postSample(3, 3.0f, "srv1");
    // Covers the second kind of event the dialog listens to. A handler left bound would run on
    // freed memory here.
    postEvent(EVT_KVM_UPDATE_STATUS, QualifiedAddressPayload(kCard, kConn));
    settle();
    EXPECT_EQ(readFile(path), logged);
}
