// Message boxes, the coalescing message list, notifications and the System Messages window.
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/generic/notifmsg.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "gui/CustomLogViewerController.h"
#include "gui/MainFrame.h"
#include "tests/gui/GuiTestSupport.h"

namespace {
// Answers every modal dialog at once, remembering its message.
class AnswerModals : public wxModalDialogHook {
public:
    // The hook works only while this object lives, so a test creates it before posting the event
    // that opens a box.
    AnswerModals() { Register(); }
    ~AnswerModals() override { Unregister(); }
    // Any result other than wxID_NONE makes ShowModal() return it at once without showing the
    // dialog, so no test waits for a click.
    int Enter(wxDialog* dialog) override
    {
        // Dialogs of other kinds are answered too, but leave no entry in messages.
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
            messages.push_back(box->GetMessage());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
    std::vector<wxString> messages;
};

void postLog(unsigned long level, const wxString& text)
{
    // The time is fixed so that a test can build the expected line from the same number.
    wxLogRecordInfo info;
    info.timestamp = 1700000000;
    postEvent(EVT_LOG_ITEM, LogItemEvent(level, text, info));
}
}

TEST_F(ControllerTest, CoalescableMessagesShareOneListUntilOk)
{
    makeController();
    for (int i = 0; i < 5; ++i)
        postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                  MessageBoxEvent(wxString::Format("Lost server %d", i), i == 0 ? 0x204 : i == 1 ? 0x104 : 0x804));
    settle();
    // The same dialog and its list control are used to the end of the test: OK hides the window
    // and empties the rows but does not destroy it.
    wxDialog* list = controller->getListMsgBox();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->IsShown());
    EXPECT_EQ(list->GetTitle(), "Quorvex Client");
    EXPECT_FALSE(list->HasFlag(wxCLOSE_BOX));
    auto* rows = XRCCTRL(*list, "mainListCtrl", wxListCtrl);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->GetItemCount(), 5);
    EXPECT_EQ(rows->GetItemText(4), "Lost server 4");
    wxListItem first;
    first.SetId(0);
    // GetItem() fills in only the fields named in the mask; without the image bit the index read
    // below would mean nothing.
    first.SetMask(wxLIST_MASK_IMAGE);
    rows->GetItem(first);
    EXPECT_EQ(first.GetImage(), 0);
    wxListItem second;
    second.SetId(1);
    second.SetMask(wxLIST_MASK_IMAGE);
    rows->GetItem(second);
    EXPECT_EQ(second.GetImage(), 1);
    EXPECT_TRUE(screenshot(list, "message_list_five_rows"));

    // The event goes straight to the dialog's handler, so the test needs no pointer position or
    // focus, only the resource name of the button.
    wxCommandEvent ok(wxEVT_BUTTON, XRCID("okButton"));
    list->GetEventHandler()->ProcessEvent(ok);
    EXPECT_FALSE(list->IsShown());
    EXPECT_EQ(rows->GetItemCount(), 0);
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("again"));
    settle();
    EXPECT_TRUE(list->IsShown());
    EXPECT_EQ(rows->GetItemCount(), 1);

    // A flood nobody acknowledges keeps a bounded list.
    for (int i = 0; i < GUIController::kMaxListRows + 50; ++i)
        postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("flood"));
    // One row, "again", is already there, so kMaxListRows + 51 messages have come since OK and the
    // list must have let 51 of them go.
    settle();
    EXPECT_EQ(rows->GetItemCount(), GUIController::kMaxListRows);
}

TEST_F(ControllerTest, WithALogFileCoalescableMessagesOpenNoWindowButSingleOnesDo)
{
    makeController("/tmp/qx-gui-test.log");
    // The single message box is modal, so the hook must stand before settle() handles the event,
    // or the test would stop there.
    AnswerModals modals;
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("quiet"));
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("loud", 0));
    settle();
    EXPECT_EQ(controller->getListMsgBox(), nullptr);
    ASSERT_EQ(modals.messages.size(), 1u);
    EXPECT_EQ(modals.messages[0], "loud");

    wxDialog* viewer = controller->getLogViewer()->getDialog();
    EXPECT_EQ(controller->getLogViewer()->getTextCtrl()->GetValue(), "This log has been redirected to /tmp/qx-gui-test.log");
    EXPECT_FALSE(XRCCTRL(*viewer, "clearButton", wxButton)->IsEnabled());
    EXPECT_FALSE(XRCCTRL(*viewer, "copyButton", wxButton)->IsEnabled());
    postEvent(EVT_SHOW_LOG_VIEWER);
    settle();
    EXPECT_TRUE(screenshot(viewer, "system_messages_redirected"));
}

TEST_F(ControllerTest, NotificationsReplaceEachOther)
{
    makeController();
    postStringEvent(EVT_SHOW_NOTIFICATION, "first");
    settle();
    wxGenericNotificationMessage* first = controller->getCurrentNotification();
    ASSERT_TRUE(first);
    postStringEvent(EVT_SHOW_NOTIFICATION, "second");
    settle();
    EXPECT_TRUE(controller->getCurrentNotification());
    // The first pointer is now only compared as an address; the notification behind it may be
    // gone, so do not call it here.
    EXPECT_NE(controller->getCurrentNotification(), first);
    postEvent(EVT_DISMISS_NOTIFICATION);
    settle();
    EXPECT_EQ(controller->getCurrentNotification(), nullptr);
}

TEST_F(ControllerTest, SystemMessagesPopUpOnWarningsClearOnConfirmationAndHideOnClose)
{
    makeController();
    CustomLogViewerController* viewer = controller->getLogViewer();
    wxDialog* dialog = viewer->getDialog();
    wxTextCtrl* text = viewer->getTextCtrl();
    EXPECT_EQ(dialog->GetTitle(), "System Messages");
    EXPECT_EQ(XRCCTRL(*dialog, "clearButton", wxButton)->GetLabel(), "Clear Log");
    // Level 3 is written to the text but leaves the window hidden; level 2 opens it, and both
    // lines are then there in order.
    postLog(3, "just information");
    settle();
    EXPECT_FALSE(dialog->IsShown());
    postLog(2, "server unreachable");
    EXPECT_TRUE(pumpUntil([&] { return dialog->IsShown(); }));
    // Format() gives local time, so the expected text is computed rather than written out; a
    // literal would hold in one time zone only.
    wxString expectedTime = wxDateTime(time_t(1700000000)).Format("%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(text->GetValue(), expectedTime + " INFO  :just information\n" + expectedTime + " WARN  :server unreachable\n");
    EXPECT_TRUE(screenshot(dialog, "system_messages_warning"));

    // Clear only asks; the text goes when the log target confirms.
    bool asked = false;
    auto spy = [&](wxThreadEvent&) { asked = true; };
    wxTheApp->Bind(wxEVT_THREAD, spy, EVT_CLEAR_LOG);
    wxCommandEvent clear(wxEVT_BUTTON, XRCID("clearButton"));
    dialog->GetEventHandler()->ProcessEvent(clear);
    EXPECT_TRUE(pumpUntil([&] { return asked; }));
    // Unbind() finds a functor by its address, so it needs this very variable. It must happen
    // before the test ends, because the spy refers to a local.
    wxTheApp->Unbind(wxEVT_THREAD, spy, EVT_CLEAR_LOG);
    EXPECT_FALSE(text->IsEmpty());
    postEvent(EVT_LOG_CLEARED);
    settle();
    EXPECT_TRUE(text->IsEmpty());

    postLog(1, "boom");
    settle();
    wxCommandEvent copy(wxEVT_BUTTON, XRCID("copyButton"));
    dialog->GetEventHandler()->ProcessEvent(copy);
    // Where the clipboard cannot be opened or holds no text, the comparison is skipped instead of
    // failing the test.
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) {
            EXPECT_EQ(data.GetText(), text->GetValue());
        }
        wxTheClipboard->Close();
    }

    // Close() returns false because the dialog vetoes it and only hides, which keeps the dialog
    // and text pointers usable below.
    EXPECT_FALSE(dialog->Close());
    EXPECT_FALSE(dialog->IsShown());
    postEvent(EVT_SHOW_LOG_VIEWER);
    EXPECT_TRUE(pumpUntil([&] { return dialog->IsShown(); }));
    EXPECT_TRUE(text->GetValue().Contains("ERROR :boom"));
}

TEST(LogViewerLine, TagsPerLevel)
{
    time_t t = 1700000000;
    wxString when = wxDateTime(t).Format("%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(CustomLogViewerController::formatLine(0, t, "a"), when + " FATAL :a\n");
    EXPECT_EQ(CustomLogViewerController::formatLine(1, t, "b"), when + " ERROR :b\n");
    EXPECT_EQ(CustomLogViewerController::formatLine(2, t, "c"), when + " WARN  :c\n");
    // The text is not trimmed: its own line end stays and another is added. Levels above 2, here
    // 5, share the INFO tag, padded like the others so the colons line up.
    EXPECT_EQ(CustomLogViewerController::formatLine(5, t, "d\n"), when + " INFO  :d\n\n");
}
