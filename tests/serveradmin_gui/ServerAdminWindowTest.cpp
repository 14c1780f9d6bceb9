// The administration window on a real X display: the server's encrypted document, its
// script, clicks on its controls, the encrypted channel both ways and hostile documents.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "core/Events.h"
#include "serveradmin/ServerAdminController.h"
#include "serveradmin/base/AdminCipher.h"
#include "serveradmin/base/AdminMessage.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/serveradmin_gui/AdminTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {
using Texts = std::vector<std::string>;

const char* const kScript = R"(
RemoteExec("uptime", "onUptime")
def onUptime(result) { RemoteExec("got:" + result) }
def onList(result, extra) { RemoteExec("list:" + result + ":" + extra) }
def fails(result) { throw("callback failure") }
def buttonClicked(name) {
  if (name == "btnUptime") { RemoteExec("click:" + name) }
  if (name == "btnPassword") { SetAdminPassword("newpass1"); RemoteExec("after:" + GetAdminPassword(), "onUptime") }
  if (name == "btnClose") { GetControl("mainDialog").Close(true) }
}
def choiceSelected(name, text) { RemoteExec("choice:" + name + ":" + text) }
def checkClicked(name, checked) { RemoteExec("check:" + name + ":" + to_string(checked)) }
def radioButtonClicked(name) { RemoteExec("radio:" + name) }
TextCtrl("txtName").SetValue(wxString("from script"))
Choice("choiceMode").SetSelection(0)
)";

class ServerAdminWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "main");
        frame->Show();
    }
    void TearDown() override
    {
        // The captured log is printed only for a failed test, where it is the main hint at what
        // the client did.
        if (HasFailure())
            for (const auto& line : log.lines())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        // Destroy may delay the deletion of a top-level window until the event loop is idle, so
        // settle() has to follow before the last check.
        frame->Destroy();
        settle();
        EXPECT_FALSE(ServerAdminController::isRunning());
    }
    // The constructor carries out the whole run, including the modal dialog, so this returns only
    // after the window has closed. Anything to be checked while it is open belongs in
    // answers.scenario.
    void run(const StartServerAdminPayload& payload) { ServerAdminController controller(frame, payload); }

    // n is a number of requests and not an index: after waiting for n, the newest one expected is
    // command(n - 1).
    bool waitForRequests(size_t n)
    {
        return pumpUntil([&] { return server.requests.size() >= n; });
    }
    // The "name=value" first words of every request the script sent, by name.
    std::map<std::string, std::string> reportedValues()
    {
        std::map<std::string, std::string> got;
        for (size_t i = 0; i < server.requests.size(); ++i) {
            // Decrypts with the fixed password "secret", so it suits only scripts that keep this
            // password.
            const std::string cmd = server.command(i, "secret")[0];
            const size_t eq = cmd.find('=');
            // Splits at the first equals sign, so a value may contain more of them. A request
            // without one is listed with an empty value, and a repeated name keeps the last value.
            got[cmd.substr(0, eq)] = eq == std::string::npos ? "" : cmd.substr(eq + 1);
        }
        return got;
    }
    // Moves the real pointer to the middle of the control and clicks there, so the control must be
    // visible and uncovered. The pause lets the move arrive before the button press. The click
    // itself is not waited for; callers pump until its request appears.
    void click(wxWindow* w)
    {
        wxUIActionSimulator sim;
        const wxRect r = w->GetScreenRect();
        sim.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
        settle();
        sim.MouseClick();
    }

    wxFrame* frame = nullptr;
    AdminServerStandIn server;
    ModalAnswers answers;
    LineLogCapture log;
};
}

TEST_F(ServerAdminWindow, ScriptControlsAndEncryptedChannel)
{
    bool scenarioRan = false;
    // Runs inside the dialog's modal loop while run() below is still waiting, so the captured
    // locals stay valid throughout.
    answers.scenario = [&](wxDialog* dialog) {
        scenarioRan = true;
        // The title is built from the payload's connection name and replaces the document's own
        // title, "Admin".
        EXPECT_EQ(dialog->GetTitle(), "Tarrowbox Configuration for fake-server");
        // The script's top-level request, as the server decrypts it.
        ASSERT_TRUE(waitForRequests(1));
        EXPECT_EQ(server.requests[0].eventId, EVT_ENCRYPTED_REQUEST);
        EXPECT_EQ(server.requests[0].connectionId, 7u);
        // The three length fields take 12 bytes, "uptime" 6 and "onUptime" 8. The cipher text is
        // as long as the plain text, 26 bytes.
        EXPECT_EQ(server.requests[0].cipher.size(), 12u + 6 + 8);
        EXPECT_EQ(server.command(0, "secret"), (Texts{"uptime", "onUptime", ""}));
        auto* text = wxDynamicCast(dialog->FindWindow(XRCID("txtName")), wxTextCtrl);
        ASSERT_TRUE(text);
        // The document sets this field to "tarrow", so the new value shows that the script ran
        // before the dialog was used.
        EXPECT_EQ(text->GetValue(), "from script");
        EXPECT_TRUE(screenshot(dialog, "server_admin_dialog"));

        // Answers into callbacks with one and with two arguments.
        AdminServerStandIn::answer("secret", "up 5 min", "onUptime", "");
        ASSERT_TRUE(waitForRequests(2));
        EXPECT_EQ(server.command(1, "secret")[0], "got:up 5 min");
        // The extra text "3" is not empty, so the callback gets it as a second argument. The
        // answer before had none and called onUptime with the result alone.
        AdminServerStandIn::answer("secret", "a b", "onList", "3");
        ASSERT_TRUE(waitForRequests(3));
        EXPECT_EQ(server.command(2, "secret")[0], "list:a b:3");
        // Ignored, dropped or failing answers: no request, a log line where the script failed.
        AdminServerStandIn::answer("secret", "x", "", "");
        std::string shortAnswer;
        // The first length announces 5 bytes but only 3 follow the 12-byte header. The size 15 is
        // given because the literal contains zero bytes.
        serveradmin::adminEncrypt("secret", std::string("\x05\0\0\0\0\0\0\0\0\0\0\0abc", 15), shortAnswer);
        AdminServerStandIn::answerRaw(shortAnswer);
        AdminServerStandIn::answer("secret", "x", "noSuchCallback", "");
        AdminServerStandIn::answer("secret", "x", "fails", "");
        AdminServerStandIn::answer("secret", "x", "onUptime(\"evil\")", "");
        // The answers are only queued so far, so the wait must come before the request count is
        // compared; otherwise an unchanged count would prove nothing. The three expected lines
        // belong to the last three answers.
        ASSERT_TRUE(pumpUntil([&] { return log.count("handleRemoteExecResponse script failed") >= 3; }));
        EXPECT_TRUE(log.contains("callback failure"));
        EXPECT_EQ(server.requests.size(), 3u);

        // Controls, clicked for real.
        click(dialog->FindWindow(XRCID("btnUptime")));
        ASSERT_TRUE(waitForRequests(4));
        EXPECT_EQ(server.command(3, "secret")[0], "click:btnUptime");
        click(dialog->FindWindow(XRCID("chkSsh")));
        ASSERT_TRUE(waitForRequests(5));
        EXPECT_EQ(server.command(4, "secret")[0], "check:chkSsh:true");
        // The second click clears the box again, so the handler is seen with both values.
        click(dialog->FindWindow(XRCID("chkSsh")));
        ASSERT_TRUE(waitForRequests(6));
        EXPECT_EQ(server.command(5, "secret")[0], "check:chkSsh:false");
        click(dialog->FindWindow(XRCID("radioWired")));
        ASSERT_TRUE(waitForRequests(7));
        EXPECT_EQ(server.command(6, "secret")[0], "radio:radioWired");
        auto* choice = wxDynamicCast(dialog->FindWindow(XRCID("choiceMode")), wxChoice);
        ASSERT_TRUE(choice);
        // SetSelection changes the choice without sending an event. The event is therefore built
        // by hand, with the index and text a user's choice would carry, and given to the control's
        // own handler.
        choice->SetSelection(1);
        wxCommandEvent chosen(wxEVT_CHOICE, choice->GetId());
        chosen.SetEventObject(choice);
        chosen.SetInt(1);
        chosen.SetString(choice->GetString(1));
        choice->GetEventHandler()->ProcessEvent(chosen);
        ASSERT_TRUE(waitForRequests(8));
        EXPECT_EQ(server.command(7, "secret")[0], "choice:choiceMode:part of an existing network");

        // The password change goes out under the old key; everything after it uses the new one.
        click(dialog->FindWindow(XRCID("btnPassword")));
        // One click causes two requests, the password change at index 8 and the command at index
        // 9.
        ASSERT_TRUE(waitForRequests(10));
        EXPECT_EQ(server.requests[8].eventId, EVT_SET_ADMIN_PASSWORD);
        std::string plain;
        // This request has no length fields, so command() could not split it. It is decrypted
        // directly and must be the eight characters of the new password and a zero byte.
        serveradmin::adminDecrypt("secret", reinterpret_cast<const uint8_t*>(server.requests[8].cipher.data()),
                                  server.requests[8].cipher.size(), plain);
        EXPECT_EQ(plain, std::string("newpass1\0", 9));
        // GetAdminPassword already returns the new password, and the request can be read with it.
        EXPECT_EQ(server.command(9, "newpass1"), (Texts{"after:newpass1", "onUptime", ""}));
        // Answers change key as well: this one is encrypted with the new password and must still
        // reach its callback.
        AdminServerStandIn::answer("newpass1", "rekeyed", "onUptime", "");
        ASSERT_TRUE(waitForRequests(11));
        EXPECT_EQ(server.command(10, "newpass1")[0], "got:rekeyed");

        // A second run while this one is open is refused (its names would collide).
        {
            // The refused controller is created and destroyed inside the first one's modal loop.
            // Its destructor must leave the first run's state alone, which the isRunning check
            // below confirms.
            ServerAdminController second(frame, encryptedPayload(testDocument(kScript), "secret"));
        }
        EXPECT_TRUE(log.contains("An administration window is open already"));
        EXPECT_TRUE(ServerAdminController::isRunning());

        // The script closes its own window.
        click(dialog->FindWindow(XRCID("btnClose")));
        // Waits for the script's Close to take effect, so that the hook afterwards finds a dialog
        // that is no longer modal and does not end it again.
        pumpUntil([&] { return !dialog->IsModal(); });
    };
    run(encryptedPayload(testDocument(kScript), "secret"));
    // Without this check, a dialog that never opened would skip every expectation in the scenario
    // and the test would still pass.
    EXPECT_TRUE(scenarioRan);
    EXPECT_EQ(answers.adminDialogsShown, 1);
    // Nothing answers any more: an answer after the run reaches no script.
    const size_t before = server.requests.size();
    // Uses the password that was valid at the end of the run, so a wrong key cannot be the reason
    // why nothing happens.
    AdminServerStandIn::answer("newpass1", "late", "onUptime", "");
    settle();
    EXPECT_EQ(server.requests.size(), before);
}

namespace {
// One bad payload and the reaction it must cause. The payload is a function, so the very large
// documents are built only when their turn comes.
struct HostileCase {
    const char* name;
    std::function<StartServerAdminPayload()> payload;
    const char* logLine;          // expected in the log ("" for none)
    bool passwordMessage;         // "That password is not correct" shown
};
}

TEST_F(ServerAdminWindow, HostileDocumentsLeaveTheClientRunning)
{
    const std::string good = testDocument("def buttonClicked(n) { }");
    // The password message is expected where the decrypted bytes cannot be loaded as a document,
    // as a wrong password gives the same picture. The size limit, a missing dialog or script and
    // errors in the script are only logged. The two endless scripts must be stopped by the client,
    // or run() would never return.
    const HostileCase cases[] = {
        {"wrong password", [&] { return encryptedPayload(good, "other"); }, "", true},
        {"not decryptable", [] {
             StartServerAdminPayload p;
             // These bytes are not made by adminEncrypt, so no password turns them into a
             // document.
             p.data.assign(5000, 0x55);
             return p;
         }, "", true},
        {"empty payload", [] { return StartServerAdminPayload(); }, "", true},
        {"no document", [] { return encryptedPayload("xml but <<not a document", "secret"); },
         "serverAdmin failed to load, did you enter the correct password?", true},
        {"not UTF-8", [] { return encryptedPayload("<?xml version=\"1.0\"?><resource>\xff\xfe</resource>", "secret"); },
         "serverAdmin failed to load", true},
        {"no mainDialog", [] {
             // Well formed and with a script, but its only dialog has another name.
             return encryptedPayload("<?xml version=\"1.0\"?><resource><object class=\"wxDialog\" name=\"other\"/>"
                                     "<object class=\"script\" name=\"script\">var x = 1</object></resource>",
                                     "secret");
         }, "No serverAdminDialog found in admin script!", false},
        {"no script", [] { return encryptedPayload(testDocument("", false), "secret"); },
         "There is no script associated with this admin gui!", false},
        {"throws at top level", [] { return encryptedPayload(testDocument("throw(\"boom\")"), "secret"); },
         "scriptDialogSetup caught script exception", false},
        {"syntax error", [] { return encryptedPayload(testDocument("def ( {"), "secret"); },
         "scriptDialogSetup caught script exception", false},
        {"endless loop", [] { return encryptedPayload(testDocument("while (true) { }"), "secret"); },
         "scriptDialogSetup caught script exception", false},
        {"endless recursion", [] { return encryptedPayload(testDocument("def f(x) { f(x + 1) }\nf(1)"), "secret"); },
         "scriptDialogSetup caught script exception", false},
        {"huge document", [] {
             // The string alone has 9 << 20 characters, that is 9 MiB, which puts the document
             // above the size limit.
             return encryptedPayload(testDocument("var x = \"" + std::string(9 << 20, 'a') + "\""), "secret");
         }, "is larger than", false},
        {"deep nesting", [] {
             // The elements are never closed. The expected log line shows that the depth is what
             // stops this document.
             std::string deep = "<?xml version=\"1.0\"?><resource>";
             for (int i = 0; i < 100000; ++i)
                 deep += "<a>";
             return encryptedPayload(deep, "secret");
         }, "nests deeper than", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so log, message boxes and dialog counter start afresh;
        // otherwise an earlier case could satisfy a later one.
        log.clear();
        server.messageBoxes.clear();
        answers.adminDialogsShown = 0;
        run(c.payload());
        settle();
        // Script setup comes before the dialog is shown, so even the cases that fail in the script
        // must not open a window.
        EXPECT_EQ(answers.adminDialogsShown, 0);
        if (*c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
        // Only the first message box is compared, and an empty list counts as not shown.
        const bool shown = !server.messageBoxes.empty() && server.messageBoxes[0] == "That password is not correct";
        EXPECT_EQ(shown, c.passwordMessage);
        EXPECT_FALSE(ServerAdminController::isRunning());
    }
    // Too long a password for the cipher counts as a wrong one.
    answers.password = std::string(57, 'p');
    server.messageBoxes.clear();
    // Payload and prompt use the same 57 characters, so the refusal comes from the length and not
    // from a mismatch.
    run(encryptedPayload(good, answers.password));
    settle();
    EXPECT_EQ(server.messageBoxes, std::vector<std::string>{"That password is not correct"});
    // A cancelled prompt ends the run without a word.
    answers.cancelPassword = true;
    server.messageBoxes.clear();
    log.clear();
    run(encryptedPayload(good, "secret"));
    settle();
    EXPECT_TRUE(server.messageBoxes.empty());
    EXPECT_EQ(answers.adminDialogsShown, 0);
    // And a good document still opens afterwards.
    answers.cancelPassword = false;
    answers.password = "secret";
    // The earlier failures must leave nothing behind that blocks a new run. The counter was last
    // reset in the loop and has stayed at 0 since, so exactly one dialog is expected.
    run(encryptedPayload(good, "secret"));
    EXPECT_EQ(answers.adminDialogsShown, 1);
}

TEST_F(ServerAdminWindow, ScriptApi)
{
    // Everything here runs at the top level, before the dialog opens, and each result goes out as
    // a "label=value" request. Where an error is expected, the script catches it and sends "error"
    // itself, so the remaining lines still run. The last request follows a failed password change
    // and is still read with "secret", so the failure must leave the old password in use.
    const char* script = R"(
def send(label, value) { RemoteExec(label + "=" + value) }
send("substr1", SubStr("abcdef", 2, -1))
send("substr2", SubStr("abcdef", 2, 10))
send("substr3", SubStr("abc", 3, 1))
try { SubStr("abc", 4, 1) } catch (e) { send("substr4", "error") }
send("sizet", to_string(SizeT(-1)))
send("trim", RemoveCRLFAndTrim("  a\nb\r\n  "))
send("len", to_string(wxStringLen(wxString("été"))))
var t = StringTokenizer("a,b,,c", ",")
var tokens = ""
while (HasMoreTokens(t)) { tokens += "[" + StdString(GetNextToken(t)) + "]" }
send("tokens", tokens)
DeleteStringTokenizer(t)
try { HasMoreTokens(t) } catch (e) { send("deleted", "error") }
DeleteStringTokenizer(StringTokenizer("", ","))
send("button", to_string(is_var_null(Button("txtName"))))
send("check", to_string(CheckBox("chkSsh").IsChecked()))
CheckBox("chkSsh").SetValue(true)
send("checked", to_string(IsChecked(CheckBox("chkSsh"))))
Choice("choiceMode").SetStringSelection(wxString("part of an existing network"))
send("choice", to_string(Choice("choiceMode").GetSelection()))
Choice("choiceMode").Append(wxString("third"))
send("version", GetClientVersion())
send("input", GetTextInput("Name?", "dflt"))
send("yes", to_string(YesNoMsgBox("Sure?")))
Button("btnUptime").SetLabel("Renamed")
send("label", StdString(TextCtrl("txtName").GetValue()))
send("enable", to_string(Enable(GetControl("btnUptime"), false)))
InfoMsgBox("done")
ErrorMsgBox("bad")
Log("script log line")
LogError("script error line")
send("password", GetAdminPassword())
try { SetAdminPassword("${"x" * 1}" + "0123456789012345678901234567890123456789012345678901234567") } catch (e) { send("longpw", "error") }
)";
    answers.confirmTextInput = false;  // Cancel gives the default back
    answers.scenario = [&](wxDialog* dialog) {
        auto* choice = wxDynamicCast(dialog->FindWindow(XRCID("choiceMode")), wxChoice);
        ASSERT_TRUE(choice);
        // Two items come from the document and the third was appended by the script.
        EXPECT_EQ(choice->GetCount(), 3u);
        auto* button = wxDynamicCast(dialog->FindWindow(XRCID("btnUptime")), wxButton);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->GetLabel(), "Renamed");
        EXPECT_FALSE(button->IsEnabled());
    };
    run(encryptedPayload(testDocument(script), "secret"));
    // Lets the events still queued arrive before the requests and message boxes are read.
    settle();
    std::map<std::string, std::string> got = reportedValues();
    // A SubStr length of -1 or one past the end gives the rest of the text; a start equal to the
    // length gives "", and a start beyond it is an error. "len" counts characters, not the five
    // UTF-8 bytes. The two commas in a row give an empty token. "button" is true because txtName
    // is a text field, so Button() returns null for it. "enable" is true because the call changed
    // the state, although it switched the button off.
    const std::map<std::string, std::string> expected = {
        {"substr1", "cdef"}, {"substr2", "cdef"}, {"substr3", ""}, {"substr4", "error"},
        {"sizet", "18446744073709551615"}, {"trim", "ab"}, {"len", "3"}, {"tokens", "[a][b][][c]"},
        {"deleted", "error"}, {"button", "true"}, {"check", "false"}, {"checked", "true"}, {"choice", "1"},
        {"version", "6.0.2"}, {"input", "dflt"}, {"yes", "true"}, {"label", "tarrow"},
        {"enable", "true"}, {"password", "secret"}, {"longpw", "error"},
    };
    for (const auto& [k, v] : expected)
        EXPECT_EQ(got[k], v) << k;
    EXPECT_TRUE(log.contains("script log line"));
    EXPECT_TRUE(log.contains("script error line"));
    // These two boxes go out as events in script order. The yes/no question is not among them,
    // because the dialog hook answers it.
    EXPECT_EQ(server.messageBoxes, (std::vector<std::string>{"done", "bad"}));
    EXPECT_EQ(answers.adminDialogsShown, 1);
}

// Covers both halves of the file rule: paths written into the script are refused, and paths picked
// in a dialog work only in the direction they were picked for. The script's answers are compared
// first and then the disk itself.
TEST_F(ServerAdminWindow, FilesOnlyWhereTheUserPicked)
{
    TempDir dir;
    const std::string firmware = dir.path("fw.bin");
    FILE* f = std::fopen(firmware.c_str(), "wb");
    // Three bytes, including a zero and 0xff, so the size is passed explicitly.
    std::fwrite("\x00\x41\xff", 1, 3, f);
    std::fclose(f);
    // Only a name so far. The file does not exist until the script appends to it.
    const std::string saved = dir.path("server.log");
    // The top level sends four requests, the first button four more and the second three, which
    // gives the totals 8 and 11 that the scenario waits for.
    const char* script = R"(
var progress = ""
def GetFileDataProgressCallback(p) { progress += p + ";" }
def send(label, value) { RemoteExec(label + "=" + value) }
send("shadow", GetFileData("/etc/shadow"))
send("shadowsize", to_string(GetFileSize("/etc/shadow")))
send("append", to_string(AppendFile("/tmp/qx-admin-planted", "41")))
send("delete", to_string(DeleteFile("/etc/hostname")))
def buttonClicked(name) {
  if (name == "btnUptime") {
    var path = SelectFileForOpen("*.bin")
    send("data", GetFileData(path))
    send("size", to_string(GetFileSize(path)))
    send("progress", progress)
    send("writeopened", to_string(AppendFile(path, "41")))
  }
  if (name == "btnFiles") {
    var out = SelectFileForSave("server.log", "*.log")
    send("delete2", to_string(DeleteFile(out)))
    send("append2", to_string(AppendFile(out, "4142")))
    send("readsaved", GetFileData(out))
  }
}
)";
    answers.scenario = [&](wxDialog* dialog) {
        // The chooser returns whatever filePath holds at that moment, so it is set before each
        // click.
        answers.filePath = firmware;
        click(dialog->FindWindow(XRCID("btnUptime")));
        ASSERT_TRUE(pumpUntil([&] { return server.requests.size() >= 8; }));
        answers.filePath = saved;
        click(dialog->FindWindow(XRCID("btnFiles")));
        ASSERT_TRUE(pumpUntil([&] { return server.requests.size() >= 11; }));
    };
    run(encryptedPayload(testDocument(script), "secret"));
    std::map<std::string, std::string> got = reportedValues();
    // A refused call gives the script a plain value and no error: "" for data, 0 for a size, false
    // for a change. "delete2" is true because deleting a file that is not there counts as done.
    // "readsaved" is empty although the file has content by then, as a pick for saving does not
    // allow reading. Three bytes are less than one progress step, so there is a single progress
    // call, with 0.
    const std::map<std::string, std::string> expected = {
        {"shadow", ""}, {"shadowsize", "0"}, {"append", "false"}, {"delete", "false"},
        {"data", "\\\\x00\\\\x41\\\\xff"}, {"size", "3"}, {"progress", "0;"}, {"writeopened", "false"},
        {"delete2", "true"}, {"append2", "true"}, {"readsaved", ""},
    };
    for (const auto& [k, v] : expected)
        EXPECT_EQ(got[k], v) << k;
    EXPECT_TRUE(log.contains("GetFileData: \"/etc/shadow\" was not chosen by the user"));
    // Looks at the disk as well, since a return value of false alone would not show that nothing
    // was written. The next line needs a machine that has /etc/hostname.
    EXPECT_FALSE(wxFileExists("/tmp/qx-admin-planted"));
    EXPECT_TRUE(wxFileExists("/etc/hostname"));
    FILE* s = std::fopen(saved.c_str(), "rb");
    ASSERT_TRUE(s);
    char buf[8] = {};
    // The buffer has room for 8 bytes, so anything written beyond the two decoded from "4142"
    // would show in the count.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, s), 2u);
    std::fclose(s);
    EXPECT_EQ(std::string(buf, 2), "AB");
}
