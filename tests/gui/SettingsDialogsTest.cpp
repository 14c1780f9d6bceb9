// Advanced settings, About, manual servers, reverse clients and ignored devices: what they
// show, what they post and store, and what bad input does (a message, nothing written).
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include "core/AppPayloads.h"
#include "core/EmbeddedResource.h"
#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "gui/DialogTimer.h"
#include "gui/ManageIgnoresDialogController.h"
#include "gui/ServerEntry.h"
#include "gui/SettingsDialogController.h"
#include "gui/StatisticsViewer.h"
#include "tests/gui/DialogTestSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TreeRecords.h"

namespace {
// The entries behind the settings dialog. Cleaning up, the check that nothing was stored and the
// check that everything was stored all walk this list, so a new setting left out of it would carry
// over between tests unnoticed.
const char* const kSettingKeys[] = {
    "/General/Language",      "/General/SSLClientCert",         "/General/SSLCAFile",
    "/General/SSLPort",       "/General/QualifyByName",         "/General/QualifyByInterface",
    "/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec", "/Transport/PingInterval",
    "/Transport/PingTimeout", "/Transport/CompressionLimit",    "/General/AutoRefreshLookupPeriod",
    "/General/BonjourLookupTimeout", "/General/BonjourResolverTimeout"};

// ChangeValue sends no text event, unlike SetValue, so the dialog code learns of the new text only
// when it reads the control. The name must exist in the dialog, because the result of find is used
// unchecked.
void setText(wxDialog* dialog, const char* name, const wxString& text)
{
    find<wxTextCtrl>(*dialog, name)->ChangeValue(text);
}

// Gives each test a controller that starts without stored settings, and clears the settings and
// exit flags again afterwards so that one test's save cannot influence the next.
class DialogsTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // Clearing comes before makeController(), so the controller never sees values left by an
        // earlier run, and after the base SetUp().
        clearSettings();
        makeController();
    }
    void TearDown() override
    {
        // Pending events are handled first, so that the timer count is taken after the dialogs
        // have finished their work. A timer that outlives its dialog fails the test that started
        // it.
        settle();
        EXPECT_EQ(DialogTimer::runningCount(), 0);
        clearSettings();
        // Saving and restoring defaults set these flags, and a later test expects restartOnExit to
        // be false.
        app().restartOnExit = false;
        app().deleteConfigOnExit = false;
        ControllerTest::TearDown();
    }
    // Also removes the manual server list and the reverse lookup flags, which belong to other
    // dialogs and which anySettingStored() does not look at.
    void clearSettings()
    {
        for (const char* key : kSettingKeys)
            app().configDeleteEntry(key);
        for (const char* key : {"/Settings/ManualHubs", "/General/ReverseLookup", "/General/SSLReverseLookup"})
            app().configDeleteEntry(key);
    }
    // Only the success of the read counts, not the text read. Reading through the config tells a
    // missing entry from one that was stored with its default value.
    bool anySettingStored()
    {
        wxString value;
        for (const char* key : kSettingKeys)
            if (app().configReadString(key, value))
                return true;
        return false;
    }
};

// Answers for dialogs opened on top of the scripted one: message boxes get Yes, anything else,
// such as a file picker, is cancelled.
int answerYes(wxDialog* nested)
{
    return dynamic_cast<wxMessageDialog*>(nested) ? int(wxID_YES) : int(wxID_CANCEL);
}
}

// Enters values at or below the lower limits, saves, answers Yes, and then checks the stored
// numbers, the restart flag and the exit request.
TEST_F(DialogsTest, SettingsSaveWritesEveryKeyWithBoundsAndAsksForARestart)
{
    // Has to exist before the dialog opens, since the exit request is posted as a result of
    // saving.
    EventRecorder recorder({EVT_APP_EXIT_REQUEST});
    // The first callback drives the settings dialog while it is modal; the second one supplies the
    // result of any dialog nested in it. An ASSERT inside the callback leaves only the lambda, so
    // the test itself checks again afterwards.
    ModalScript script(
        [&](wxDialog* dialog) {
            EXPECT_EQ(dialog->GetName(), "settingsDialog");
            auto* notebook = find<wxNotebook>(*dialog, "ID_NOTEBOOK");
            ASSERT_TRUE(notebook);
            EXPECT_EQ(notebook->GetPageCount(), 7u);
            EXPECT_FALSE(find<wxWindow>(*dialog, "settingsRDPModeSwitchButton")->IsShownOnScreen());
            auto* language = find<wxChoice>(*dialog, "languageChoice");
            EXPECT_EQ(language->GetCount(), 10u);
            EXPECT_EQ(language->GetStringSelection(), "English");
            // With nothing stored, the dialog shows the defaults, here 3 and 7574.
            EXPECT_EQ(find<wxTextCtrl>(*dialog, "serverPingPeriodTextCtrl")->GetValue(), "3");
            EXPECT_EQ(find<wxTextCtrl>(*dialog, "sslPortTextCtrl")->GetValue(), "7574");
            EXPECT_TRUE(screenshot(dialog, "dialog_settings"));
            // Apart from the compression threshold, the numbers entered here are below their
            // minimum and are raised on saving: ping period 1 becomes 2, ping timeout 0 becomes 1,
            // lookup period 5 becomes 10, and both lookup waits go from 1 to 2. The threshold
            // accepts 0 as it is.
            setText(dialog, "serverPingPeriodTextCtrl", "1");
            setText(dialog, "serverPingTimeoutTextCtrl", "0");
            setText(dialog, "settingsLookupPeriodTextCtrl", "5");
            setText(dialog, "settingsLookupWaitTextCtrl", "1");
            setText(dialog, "settingsLookupResolutionTextCtrl", "1");
            setText(dialog, "compressionThresholdTextCtrl", "0");
            // The list shows language names, while the config stores a code: index 4 ends up as
            // "DE-DE".
            language->SetSelection(4);
            clickButton(find<wxWindow>(*dialog, "settingsSaveButton"));
        },
        answerYes);
    // Returns only after the modal dialog has closed, so everything below sees the final state.
    controller->showAdvancedSettings();
    ASSERT_TRUE(script.ran);
    ASSERT_EQ(script.nestedMessages.size(), 1u);
    EXPECT_EQ(script.nestedMessages[0], "Save these settings and restart the client?");
    EXPECT_EQ(app().configReadInt("/Transport/PingInterval", 0), 2);
    EXPECT_EQ(app().configReadInt("/Transport/PingTimeout", 0), 1);
    EXPECT_EQ(app().configReadInt("/General/AutoRefreshLookupPeriod", 0), 10);
    EXPECT_EQ(app().configReadInt("/General/BonjourLookupTimeout", 0), 2);
    EXPECT_EQ(app().configReadInt("/General/BonjourResolverTimeout", 0), 2);
    // The fallback is -1 so that a stored 0 can be told apart from a missing entry.
    EXPECT_EQ(app().configReadInt("/Transport/CompressionLimit", -1), 0);
    EXPECT_EQ(app().configReadString("/General/Language", ""), "DE-DE");
    // Saving writes the whole set, including the fields this test never touched.
    for (const char* key : kSettingKeys) {
        wxString value;
        EXPECT_TRUE(app().configReadString(key, value)) << key;
    }
    EXPECT_TRUE(app().restartOnExit);
    EXPECT_FALSE(app().deleteConfigOnExit);
    settle();
    auto exits = recorder.of(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(payloadOf<AppExitRequestPayload>(*exits[0])->confirmIfInUse, 0);
}

// Three ways of saving that must leave the config alone: a field that is not a number, no change
// at all, and No to the restart question.
TEST_F(DialogsTest, SettingsWithoutChangesOrWithNonNumbersWriteNothing)
{
    // Covers letters, an empty field, digits followed by a letter, and a number beyond the 32-bit
    // range: 99999999999 is greater than 2147483647.
    for (const char* bad : {"abc", "", "12x", "99999999999"}) {
        ModalScript script(
            [&](wxDialog* dialog) {
                setText(dialog, "settingsLookupWaitTextCtrl", bad);
                clickButton(find<wxWindow>(*dialog, "settingsSaveButton"));
                // Still open: the user corrects the field or cancels.
                EXPECT_TRUE(dialog->IsModal());
                // The script has to leave through Cancel, because a refused save keeps the dialog
                // open and showAdvancedSettings() would not return.
                clickButton(find<wxWindow>(*dialog, "settingsCancelButton"));
            },
            answerYes);
        controller->showAdvancedSettings();
        ASSERT_TRUE(script.ran);
        // One message means the input was refused before the restart question, which would have
        // been a second one.
        ASSERT_EQ(script.nestedMessages.size(), 1u) << bad;
        EXPECT_EQ(script.nestedMessages[0], "Please enter whole numbers in the numeric settings");
        EXPECT_FALSE(anySettingStored()) << bad;
    }
    {
        // The extra block ends this script's life before the next one is created.
        ModalScript unchanged([&](wxDialog* dialog) { clickButton(find<wxWindow>(*dialog, "settingsSaveButton")); },
                              answerYes);
        controller->showAdvancedSettings();
        EXPECT_TRUE(unchanged.ran);
        // Unchanged values close the dialog without any question.
        EXPECT_TRUE(unchanged.nestedMessages.empty());
    }
    EXPECT_FALSE(anySettingStored());
    EXPECT_FALSE(app().restartOnExit);
    // Answering No keeps the old configuration.
    ModalScript refused(
        [&](wxDialog* dialog) {
            // 7 is valid and differs from the default of 3, so saving gets as far as the question,
            // which is then answered with No.
            setText(dialog, "serverPingPeriodTextCtrl", "7");
            clickButton(find<wxWindow>(*dialog, "settingsSaveButton"));
        },
        [](wxDialog*) { return int(wxID_NO); });
    controller->showAdvancedSettings();
    EXPECT_TRUE(refused.ran);
    EXPECT_EQ(refused.nestedMessages.size(), 1u);
    EXPECT_FALSE(anySettingStored());
    EXPECT_FALSE(app().restartOnExit);
}

// Opens both file pickers from the settings dialog and checks that neither an OK without a file
// nor a cancel alters the path already in the field.
TEST_F(DialogsTest, PemPickersAskForPemFilesAndWithoutAChoiceChangeNothing)
{
    std::vector<wxString> titles;
    ModalScript script(
        [&](wxDialog* dialog) {
            // The fields get recognisable paths first, so that overwriting them with an empty
            // choice would be noticed.
            setText(dialog, "clientCertFileTextCtrl", "/keep/client.pem");
            setText(dialog, "caAuthFileTextCtrl", "/keep/this.pem");
            // The picker is modal, so each click returns only after the nested callback has
            // answered it, and the values can be read right away.
            clickButton(find<wxWindow>(*dialog, "clientCertBrowseButton"));
            clickButton(find<wxWindow>(*dialog, "caAuthFileButton"));
            EXPECT_EQ(find<wxTextCtrl>(*dialog, "clientCertFileTextCtrl")->GetValue(), "/keep/client.pem");
            EXPECT_EQ(find<wxTextCtrl>(*dialog, "caAuthFileTextCtrl")->GetValue(), "/keep/this.pem");
            clickButton(find<wxWindow>(*dialog, "settingsCancelButton"));
        },
        [&](wxDialog* nested) {
            auto* picker = dynamic_cast<wxFileDialog*>(nested);
            if (!picker)
                return int(wxID_CANCEL);
            // The wildcard contains a bar of its own, so each recorded entry has three parts:
            // message, filter description and pattern.
            titles.push_back(picker->GetMessage() + "|" + picker->GetWildcard());
            EXPECT_TRUE(picker->HasFlag(wxFD_OPEN | wxFD_FILE_MUST_EXIST));
            // First confirmed with nothing chosen, then cancelled.
            return int(titles.size() == 1 ? wxID_OK : wxID_CANCEL);
        });
    controller->showAdvancedSettings();
    ASSERT_TRUE(script.ran);
    // The order follows the clicks, client certificate first. It also proves that exactly two
    // pickers were opened.
    EXPECT_EQ(titles, (std::vector<wxString> {"Certificate file|Certificate files (*.pem)|*.pem",
                                              "CA Certificate file|CA Certificate files (*.pem)|*.pem"}));
    EXPECT_FALSE(anySettingStored());
}

// Restoring defaults goes through the exit flags: the test expects one question, both flags set
// and one exit request.
TEST_F(DialogsTest, RestoreDefaultsAsksThenRestartsWithAnEmptyConfiguration)
{
    EventRecorder recorder({EVT_APP_EXIT_REQUEST});
    ModalScript script([&](wxDialog* dialog) { clickButton(find<wxWindow>(*dialog, "settingsDefaultsButton")); },
                       answerYes);
    controller->showAdvancedSettings();
    ASSERT_EQ(script.nestedMessages.size(), 1u);
    EXPECT_EQ(script.nestedMessages[0], "Are you sure you want to clear all client settings back to the defaults?");
    EXPECT_TRUE(app().restartOnExit);
    // This flag is the difference from an ordinary save, which restarts but leaves it false.
    EXPECT_TRUE(app().deleteConfigOnExit);
    settle();
    EXPECT_EQ(recorder.count(EVT_APP_EXIT_REQUEST), 1u);
}

// Opens the dialog through its event, compares the texts, and follows the statistics button until
// the viewer has come and gone.
TEST_F(DialogsTest, AboutShowsNameAndLicenceAndItsButtonOpensStatistics)
{
    ModalScript script([&](wxDialog* dialog) {
        EXPECT_EQ(find<wxStaticText>(*dialog, "applicationLabel")->GetLabel(), "Quorvex Client 6.0.2");
        EXPECT_EQ(find<wxStaticText>(*dialog, "descriptionLabel")->GetLabel(), "Use USB devices over a network");
        wxString licence = find<wxTextCtrl>(*dialog, "licenseTextBox")->GetValue();
        EXPECT_EQ(licence, getEmbeddedResource("license.txt"));
        EXPECT_EQ(dialog->GetSize(), wxSize(450, 450));
        EXPECT_TRUE(screenshot(dialog, "dialog_about"));
        clickButton(find<wxWindow>(*dialog, "statisticsButton"));
    });
    postEvent(EVT_SHOW_ABOUT_DIALOG);
    // The posted event is handled only while the loop is pumped. The About dialog runs inside this
    // wait, and the viewer's appearance shows that its button worked.
    ASSERT_TRUE(pumpUntil([&] { return controller->getStatisticsViewer() != nullptr; }));
    EXPECT_TRUE(script.ran);
    controller->getStatisticsViewer()->Close();
    // Closing takes effect through the event loop, so the test waits until the controller no
    // longer holds the viewer.
    EXPECT_TRUE(pumpUntil([&] { return controller->getStatisticsViewer() == nullptr; }));
}

// Needs neither the fixture nor a window, since parseServerEntry() works on text and a default
// port alone.
TEST(ServerEntryCheck, AcceptsHostsAndPortsAndRefusesWhatCannotWork)
{
    // Without a port the default 7575 applies. Brackets stay part of the host, and "fe80::1"
    // without brackets is taken whole as a host, not split at a colon. Ports 0 and 70000 fall
    // outside 1 to 65535. A missing host is reported ahead of the port, as ":7575" shows.
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* error;
    } cases[] = {
        {"MyHost", "MyHost", 7575, ""},
        {"host:7580", "host", 7580, ""},
        {"[fe80::1]:7000", "[fe80::1]", 7000, ""},
        {"fe80::1", "fe80::1", 7575, ""},
        {"host:70000", "host", 0, "INVALID_SERVER_PORT"},
        {"host:0", "host", 0, "INVALID_SERVER_PORT"},
        {"host:", "host", 0, "INVALID_SERVER_PORT"},
        {"host:abc", "host", 0, "INVALID_SERVER_PORT"},
        {":7575", "", 0, "EMPTY_SERVER_HOST"},
        {"", "", 0, "EMPTY_SERVER_HOST"},
        {"a b:7575", "", 0, "EMPTY_SERVER_HOST"},
    };
    for (const Case& c : cases) {
        ServerEntry entry = parseServerEntry(c.text, 7575);
        EXPECT_EQ(entry.errorKey, c.error) << c.text;
        EXPECT_FALSE(entry.relay) << c.text;
        // An empty error text marks a row that must succeed. Host and port are compared only for
        // those, so their values in the failing rows are not checked.
        if (!*c.error) {
            EXPECT_EQ(entry.host, c.host) << c.text;
            EXPECT_EQ(entry.port, c.port) << c.text;
        }
    }
    EXPECT_TRUE(parseServerEntry("2NEpo7TZRRrLZSi2U-3mJrFU", 7575).relay);
    EXPECT_EQ(parseServerEntry("2NEpo7TZRRrLZSi2U-3mJrFU", 7575).errorKey, "");
    // "0", "O", "I" and "l" are outside the alphabet; a pin too big for four bytes fails.
    EXPECT_EQ(parseServerEntry("2NEpo7TZRRrLZSi0U-3mJrFU", 7575).errorKey, "INVALID_SKYLOOM_ADDRESS");
    // Leaving out four of the 62 letters and digits gives 58 symbols. Eight of them can reach 58^8
    // - 1, about 1.28e14, while four bytes end at 4294967295.
    EXPECT_EQ(parseServerEntry("2NEpo7TZRRrLZSi2U-zzzzzzzz", 7575).errorKey, "INVALID_SKYLOOM_ADDRESS");
}

// Adds five typed entries, toggles reverse lookup, deletes with and without a selection, and then
// checks which requests and messages this produced.
TEST_F(DialogsTest, ManualServersAddLowerCasedRemoveByKeyAndRefuseBadInput)
{
    // Written before the dialog opens, so that the list starts with two rows, one of each kind:
    // host with port, and relay address.
    app().configWriteString("/Settings/ManualHubs", "alpha:7575,2NEpo7TZRRrLZSi2U-3mJrFU");
    EventRecorder recorder({EVT_ADD_MANUAL_SERVER, EVT_ADD_MANUAL_SERVER_TEXT, EVT_REMOVE_MANUAL_SERVER,
                            EVT_REMOVE_MANUAL_SERVER_TEXT, EVT_TOGGLE_REVERSE_LOOKUP, EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    // Used in this order, one per click on Add. The first adds a row, the second names the same
    // server again, and the last three are refused, so two rows become three.
    std::vector<wxString> typed = {"MyHost", "myhost", "host:70000", ":7575", "2NEpo7TZRRrLZSi0U-3mJrFU"};
    size_t next = 0;
    ModalScript script(
        [&](wxDialog* dialog) {
            auto* list = find<wxListBox>(*dialog, "listBox");
            ASSERT_TRUE(list);
            EXPECT_EQ(list->GetCount(), 2u);
            for (size_t i = 0; i < typed.size(); ++i)
                clickButton(find<wxWindow>(*dialog, "addButton"));
            settle();
            EXPECT_EQ(list->GetCount(), 3u);
            // The second argument makes the search case-sensitive, so a row reading "MyHost:7575"
            // would not pass.
            EXPECT_NE(list->FindString("myhost:7575", true), wxNOT_FOUND);
            EXPECT_TRUE(screenshot(dialog, "dialog_manual_servers"));
            clickButton(find<wxWindow>(*dialog, "reverseCheckBox"));
            // Sends the check box event by hand, straight to the control. Exactly one toggle
            // request is expected in the end.
            wxCommandEvent toggle(wxEVT_CHECKBOX, XRCID("reverseCheckBox"));
            find<wxWindow>(*dialog, "reverseCheckBox")->ProcessWindowEvent(toggle);
            // Nothing selected: a message, nothing removed.
            wxKeyEvent del(wxEVT_CHAR_HOOK);
            del.m_keyCode = WXK_DELETE;
            dialog->ProcessWindowEvent(del);
            // Selects every row, so that a single press of Delete has to remove them all,
            // whichever kind they are.
            for (unsigned i = 0; i < list->GetCount(); ++i)
                list->SetSelection(int(i));
            dialog->ProcessWindowEvent(del);
            EXPECT_EQ(list->GetCount(), 0u);
            clickButtonById(*dialog, wxID_OK);
        },
        [&](wxDialog* nested) {
            if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(nested)) {
                EXPECT_EQ(prompt->GetValue(), "myserver.example.com:7575");
                // Only text prompts consume an entry. at() throws if more prompts open than there
                // are entries, so a surplus prompt cannot go unnoticed.
                prompt->SetValue(typed.at(next++));
                return int(wxID_OK);
            }
            return int(wxID_OK);
        });
    controller->showManualServers();
    ASSERT_TRUE(script.ran);
    settle();
    auto adds = recorder.of(EVT_ADD_MANUAL_SERVER);
    ASSERT_EQ(adds.size(), 2u);  // "MyHost" and "myhost": one entry, two requests
    for (auto* add : adds) {
        EXPECT_EQ(payloadOf<HostPortPayload>(*add)->host, "myhost");
        EXPECT_EQ(payloadOf<HostPortPayload>(*add)->port, 7575);
    }
    // The only relay address typed was refused, so no request of this kind may appear.
    EXPECT_EQ(recorder.count(EVT_ADD_MANUAL_SERVER_TEXT), 0u);
    // Three refusals and one "select first".
    auto messages = recorder.of(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    // The first three follow the typing order: bad port, missing host, bad relay address. The
    // fourth comes from pressing Delete with nothing selected.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(payloadOf<MessageBoxEvent>(*messages[0])->message, "The port must be a number from 1 to 65535");
    EXPECT_EQ(payloadOf<MessageBoxEvent>(*messages[1])->message, "Please enter a valid host name or address");
    EXPECT_EQ(payloadOf<MessageBoxEvent>(*messages[2])->message, "This is not a valid Skyloom address");
    EXPECT_EQ(recorder.count(EVT_TOGGLE_REVERSE_LOOKUP), 1u);
    auto removes = recorder.of(EVT_REMOVE_MANUAL_SERVER);
    ASSERT_EQ(removes.size(), 2u);
    std::vector<wxString> removed;
    for (auto* r : removes)
        removed.push_back(wxString::Format("%s:%d", payloadOf<HostPortPayload>(*r)->host, payloadOf<HostPortPayload>(*r)->port));
    // Sorting makes the check independent of the order in which the rows are removed.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<wxString> {"alpha:7575", "myhost:7575"}));
    // A relay entry has no host and port, so it is removed by its text. The mixed case is
    // preserved here, unlike the lower-cased host names.
    auto relayRemoves = recorder.of(EVT_REMOVE_MANUAL_SERVER_TEXT);
    ASSERT_EQ(relayRemoves.size(), 1u);
    EXPECT_EQ(payloadOf<StringPayload>(*relayRemoves[0])->string, "2NEpo7TZRRrLZSi2U-3mJrFU");
}

// Uses two servers: one whose version is too low, and one whose dialog is filled, extended and
// shortened while an answer for another server arrives.
TEST_F(DialogsTest, ReverseClientsShowOnlyTheirServersListAndUseTheSecurePort)
{
    ConnectionEvent old = serverRecord(40, "old");
    // Version 2.4.4 is one revision below the required 2.4.5, so this tests the boundary itself.
    old.serverMajor = 2;
    old.serverMinor = 4;
    old.serverRevision = 4;
    postEvent(EVT_CONNECTION_CHANGED, old);
    ConnectionEvent tls = serverRecord(41, "tls", kConnectionLoggedIn, true);
    postEvent(EVT_CONNECTION_CHANGED, tls);
    // Both records must have been processed before the controller is asked for connections 40 and
    // 41.
    settle();
    EventRecorder recorder({EVT_LIST_REVERSE_CLIENTS, EVT_ADD_REVERSE_CLIENT, EVT_REMOVE_REVERSE_CLIENT,
                            EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    ModalScript script(
        [&](wxDialog* dialog) {
            auto* list = find<wxListBox>(*dialog, "listBox");
            // The foreign answer is posted first. If the dialog did not compare serials, "evil:1"
            // would reach the list before its own two rows.
            ListReverseClientsAckPayload foreign;
            foreign.serverSerial = "SER-old";
            foreign.list = "evil:1";
            postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, foreign);
            ListReverseClientsAckPayload mine;
            mine.serverSerial = "SER-tls";
            mine.list = "10.0.0.1:7572,[fe80::2]:7572";
            postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, mine);
            ASSERT_TRUE(pumpUntil([&] { return list->GetCount() == 2; }));
            // Lets any remaining event act on the list before its first row is checked.
            settle();
            EXPECT_EQ(list->GetString(0), "10.0.0.1:7572");
            clickButton(find<wxWindow>(*dialog, "addButton"));
            EXPECT_EQ(list->GetCount(), 3u);
            EXPECT_EQ(list->GetString(2), "10.0.0.5:7572");
            EXPECT_TRUE(screenshot(dialog, "dialog_reverse_clients"));
            // Row 1 is the IPv6 client. Its request below must carry "[fe80::2]" and 7572
            // separately, so the split may not happen at a colon inside the brackets.
            list->SetSelection(1);
            clickButton(find<wxWindow>(*dialog, "delButton"));
            clickButtonById(*dialog, wxID_OK);
        },
        [](wxDialog* nested) {
            if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(nested)) {
                prompt->SetValue("10.0.0.5");
                return int(wxID_OK);
            }
            return int(wxID_OK);
        });
    controller->showReverseClients(40);  // too old: a message, no dialog
    controller->showReverseClients(41);
    ASSERT_TRUE(script.ran);
    settle();
    auto messages = recorder.of(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    // Only the first message is examined. It belongs to the call for connection 40, which was made
    // first.
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(payloadOf<MessageBoxEvent>(*messages[0])->message, "Requires version 2.4.5 or later of the Server");
    auto lists = recorder.of(EVT_LIST_REVERSE_CLIENTS);
    // One request in total shows that the refused server was never asked for its list.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(payloadOf<StringPayload>(*lists[0])->string, "SER-tls");
    auto adds = recorder.of(EVT_ADD_REVERSE_CLIENT);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(payloadOf<ReversePayload>(*adds[0])->clientHost, "10.0.0.5");
    EXPECT_EQ(payloadOf<ReversePayload>(*adds[0])->clientPort, 7572);
    auto removes = recorder.of(EVT_REMOVE_REVERSE_CLIENT);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(payloadOf<ReversePayload>(*removes[0])->clientHost, "[fe80::2]");
    EXPECT_EQ(payloadOf<ReversePayload>(*removes[0])->clientPort, 7572);
    EXPECT_EQ(payloadOf<ReversePayload>(*removes[0])->serverSerial, "SER-tls");
}

// Tests the line format directly, then the dialog: it shows the well-formed tokens and sends back
// the original token of the selected row.
TEST_F(DialogsTest, IgnoredDevicesListAlignedLinesAndUnignoreTheExactToken)
{
    wxString line;
    // Short hex numbers are filled up to four digits, so 951 becomes 0x0951. The column is padded
    // even without a serial number, hence the trailing spaces.
    EXPECT_TRUE(formatIgnoredDeviceLine("951/1666", line));
    EXPECT_EQ(line, "0x0951       0x1666       ");
    // Refused because "xyz" is not hexadecimal; the next case is refused because it has no product
    // part.
    EXPECT_FALSE(formatIgnoredDeviceLine("xyz/1666", line));
    EXPECT_FALSE(formatIgnoredDeviceLine("0951", line));
    EventRecorder recorder({EVT_LIST_IGNORED_DEVICES, EVT_UNIGNORE_DEVICE, EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    ModalScript script([&](wxDialog* dialog) {
        auto* list = find<wxListBox>(*dialog, "listBox");
        // Of the three tokens, "zz/1" is not hexadecimal and gets no row, so the wait is for two.
        postStringEvent(EVT_LIST_IGNORED_DEVICES_ACK, "951/1666,zz/1,46d/c52b/ABC123");
        ASSERT_TRUE(pumpUntil([&] { return list->GetCount() == 2; }));
        EXPECT_EQ(list->GetString(0), "0x0951       0x1666       ");
        EXPECT_EQ(list->GetString(1), "0x046d       0xc52b       ABC123");
        EXPECT_TRUE(screenshot(dialog, "dialog_ignored_devices"));
        clickButton(find<wxWindow>(*dialog, "delButton"));  // nothing selected
        // Row 1 is the third token of the answer, because the bad one was skipped. Removing it
        // checks that rows are matched to their tokens and not to positions in the answer.
        list->SetSelection(1);
        clickButton(find<wxWindow>(*dialog, "delButton"));
        // The row disappears without a further answer from the server.
        EXPECT_EQ(list->GetCount(), 1u);
        clickButtonById(*dialog, wxID_OK);
    }, [](wxDialog*) { return int(wxID_OK); });
    // The 9 is the connection id. Both the list request and the unignore request have to carry it.
    AddressConnIdStringPayload request(0, 9, "");
    postEvent(EVT_SHOW_MANAGE_IGNORES, request);
    // The dialog is opened by a posted event, so the test pumps the loop until the script has run.
    ASSERT_TRUE(pumpUntil([&] { return script.ran; }));
    settle();
    ASSERT_EQ(recorder.count(EVT_LIST_IGNORED_DEVICES), 1u);
    EXPECT_EQ(payloadOf<AddressConnIdStringPayload>(*recorder.of(EVT_LIST_IGNORED_DEVICES)[0])->connectionId, 9);
    auto unignores = recorder.of(EVT_UNIGNORE_DEVICE);
    ASSERT_EQ(unignores.size(), 1u);
    // The request holds the token as received, "46d/c52b/ABC123", and not the padded form shown in
    // the list.
    EXPECT_EQ(payloadOf<AddressConnIdStringPayload>(*unignores[0])->string, "46d/c52b/ABC123");
    EXPECT_EQ(payloadOf<AddressConnIdStringPayload>(*unignores[0])->connectionId, 9);
    EXPECT_EQ(recorder.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 1u);
}
