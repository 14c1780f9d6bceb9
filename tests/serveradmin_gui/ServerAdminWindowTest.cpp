// The administration window on a real X display: the server's encrypted document, its
// script, clicks on its controls, the encrypted channel both ways and hostile documents.
#include <cstdio>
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
        frame->Destroy();
        settle();
        EXPECT_FALSE(ServerAdminController::isRunning());
    }
    void run(const StartServerAdminPayload& payload) { ServerAdminController controller(frame, payload); }

    bool waitForRequests(size_t n)
    {
        return pumpUntil([&] { return server.requests.size() >= n; });
    }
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
    answers.scenario = [&](wxDialog* dialog) {
        scenarioRan = true;
        EXPECT_EQ(dialog->GetTitle(), "Tarrowbox Configuration for fake-server");
        // The script's top-level request, as the server decrypts it.
        ASSERT_TRUE(waitForRequests(1));
        EXPECT_EQ(server.requests[0].eventId, EVT_ENCRYPTED_REQUEST);
        EXPECT_EQ(server.requests[0].connectionId, 7u);
        EXPECT_EQ(server.requests[0].cipher.size(), 12u + 6 + 8);
        EXPECT_EQ(server.command(0, "secret"), (Texts{"uptime", "onUptime", ""}));
        auto* text = wxDynamicCast(dialog->FindWindow(XRCID("txtName")), wxTextCtrl);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->GetValue(), "from script");
        EXPECT_TRUE(screenshot(dialog, "server_admin_dialog"));

        // Answers into callbacks with one and with two arguments.
        AdminServerStandIn::answer("secret", "up 5 min", "onUptime", "");
        ASSERT_TRUE(waitForRequests(2));
        EXPECT_EQ(server.command(1, "secret")[0], "got:up 5 min");
        AdminServerStandIn::answer("secret", "a b", "onList", "3");
        ASSERT_TRUE(waitForRequests(3));
        EXPECT_EQ(server.command(2, "secret")[0], "list:a b:3");
        // Ignored, dropped or failing answers: no request, a log line where the script failed.
        AdminServerStandIn::answer("secret", "x", "", "");
        std::string shortAnswer;
        serveradmin::adminEncrypt("secret", std::string("\x05\0\0\0\0\0\0\0\0\0\0\0abc", 15), shortAnswer);
        AdminServerStandIn::answerRaw(shortAnswer);
        AdminServerStandIn::answer("secret", "x", "noSuchCallback", "");
        AdminServerStandIn::answer("secret", "x", "fails", "");
        AdminServerStandIn::answer("secret", "x", "onUptime(\"evil\")", "");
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
        click(dialog->FindWindow(XRCID("chkSsh")));
        ASSERT_TRUE(waitForRequests(6));
        EXPECT_EQ(server.command(5, "secret")[0], "check:chkSsh:false");
        click(dialog->FindWindow(XRCID("radioWired")));
        ASSERT_TRUE(waitForRequests(7));
        EXPECT_EQ(server.command(6, "secret")[0], "radio:radioWired");
        auto* choice = wxDynamicCast(dialog->FindWindow(XRCID("choiceMode")), wxChoice);
        ASSERT_TRUE(choice);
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
        ASSERT_TRUE(waitForRequests(10));
        EXPECT_EQ(server.requests[8].eventId, EVT_SET_ADMIN_PASSWORD);
        std::string plain;
        serveradmin::adminDecrypt("secret", reinterpret_cast<const uint8_t*>(server.requests[8].cipher.data()),
                                  server.requests[8].cipher.size(), plain);
        EXPECT_EQ(plain, std::string("newpass1\0", 9));
        EXPECT_EQ(server.command(9, "newpass1"), (Texts{"after:newpass1", "onUptime", ""}));
        AdminServerStandIn::answer("newpass1", "rekeyed", "onUptime", "");
        ASSERT_TRUE(waitForRequests(11));
        EXPECT_EQ(server.command(10, "newpass1")[0], "got:rekeyed");

        // The script closes its own window.
        click(dialog->FindWindow(XRCID("btnClose")));
        pumpUntil([&] { return !dialog->IsModal(); });
    };
    run(encryptedPayload(testDocument(kScript), "secret"));
    EXPECT_TRUE(scenarioRan);
    EXPECT_EQ(answers.adminDialogsShown, 1);
    // Nothing answers any more: an answer after the run reaches no script.
    const size_t before = server.requests.size();
    AdminServerStandIn::answer("newpass1", "late", "onUptime", "");
    settle();
    EXPECT_EQ(server.requests.size(), before);
}
