// The main window as built from the resource: size, place, styles, root node, menus.
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "gui/MainFrame.h"
#include "gui/MenuPruning.h"
#include "gui/QXTreeCtrl.h"
#include "gui/UserInterfaceResource.h"
#include "core/Translation.h"
#include "tests/gui/GuiTestSupport.h"

namespace {
// The menu's labels in order, "-" for a separator.
wxString labels(wxMenu* menu)
{
    // The bar goes only between entries, so an empty menu gives an empty string.
    wxString out;
    for (wxMenuItem* item : menu->GetMenuItems())
        out += (out.empty() ? "" : "|") + (item->IsSeparator() ? wxString("-") : item->GetItemLabelText());
    return out;
}

class MainWindowTest : public ControllerTest {
protected:
    void TearDown() override
    {
        // The base class finishes first, so that geometry the window saves until then is deleted
        // as well and the next test really has a first start.
        ControllerTest::TearDown();
        for (const char* key : {"/General/MainFrameX", "/General/MainFrameY", "/General/MainFrameWidth",
                                "/General/MainFrameHeight", "/General/HideMenuItems", "/General/ShowMenuItems",
                                "/General/AlwaysOnTop"})
            app().configDeleteEntry(key);
        // The application object is shared by the tests, so a mode switched on by one of them
        // would otherwise change the menus of the next.
        app().rdpMode = false;
    }
};
}

TEST_F(MainWindowTest, FirstStartIsCentredWithMinimiseBoxAndTheRootNode)
{
    makeController();
    MainFrame* frame = controller->getMainFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetTitle(), "Quorvex Client");
    EXPECT_EQ(frame->GetSize(), wxSize(400, 250));
    EXPECT_TRUE(frame->HasFlag(wxMINIMIZE_BOX));
    EXPECT_FALSE(frame->HasFlag(wxCLOSE_BOX));
    EXPECT_FALSE(frame->HasFlag(wxFRAME_NO_TASKBAR));
    EXPECT_FALSE(frame->HasFlag(wxSTAY_ON_TOP));
    wxRect screen = wxDisplay(0u).GetGeometry();
    // Half of 400 by 250 added to the top left corner gives the centre, which may be off by 40
    // pixels across and 60 down.
    wxPoint centre = frame->GetScreenRect().GetPosition() + wxSize(200, 125);
    EXPECT_NEAR(centre.x, screen.width / 2, 40);
    EXPECT_NEAR(centre.y, screen.height / 2, 60);

    QXTreeCtrl* tree = controller->getTree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), "USB Servers");
    EXPECT_EQ(tree->GetItemImage(tree->GetRootItem()), 14);
    EXPECT_TRUE(tree->HasFlag(wxTR_MULTIPLE));
    // Indexes 0 to 24 must all give a bitmap; the root node uses number 14.
    for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(tree->GetImageBitmapFor(tree, i).IsOk()) << i;
    wxImageList* list = tree->GetImageList();
    // No list at all is accepted too, because the bitmaps were already checked through the tree.
    EXPECT_TRUE(list == nullptr || list->GetImageCount() == 25);
    EXPECT_TRUE(screenshot(frame, "main_window_first_start"));
}

TEST_F(MainWindowTest, SavedGeometryIsRestoredAndAnOffScreenCornerRecentres)
{
    // Written before makeController(), as the window takes its geometry from the settings while it
    // is built.
    app().configWriteInt("/General/MainFrameWidth", 300, false);
    app().configWriteInt("/General/MainFrameHeight", 200, false);
    app().configWriteInt("/General/MainFrameX", 50, false);
    app().configWriteInt("/General/MainFrameY", 60, false);
    makeController();
    EXPECT_EQ(controller->getMainFrame()->GetSize(), wxSize(300, 200));
    EXPECT_EQ(controller->getMainFrame()->GetPosition(), wxPoint(50, 60));
    controller->stop();
    EXPECT_EQ(app().configReadLong("/General/MainFrameX", -1), 50);
    controller.reset();
    // Finishes the removal of the first window before a second one is built from changed settings.
    settle();

    // A left edge of 0 must not be restored, although 120 for the top would be fine. Width and
    // height stay saved from above.
    app().configWriteInt("/General/MainFrameX", 0, false);
    app().configWriteInt("/General/MainFrameY", 120, false);
    makeController();
    EXPECT_NE(controller->getMainFrame()->GetPosition(), wxPoint(0, 120));
}

TEST_F(MainWindowTest, ClosingHidesAndShowBringsTheWindowBack)
{
    makeController();
    MainFrame* frame = controller->getMainFrame();
    // Close() returns false when the close event is vetoed. The frame is only hidden, so the
    // pointer stays valid for the rest of the test.
    EXPECT_FALSE(frame->Close());  // vetoed
    EXPECT_FALSE(frame->IsShown());
    // The event is queued, so the window appears only once events are pumped.
    postEvent(EVT_SHOW_MAIN_WINDOW);
    EXPECT_TRUE(pumpUntil([&] { return frame->IsShown(); }));

    // Resizing is remembered at once.
    frame->SetSize(420, 260);
    settle();
    // Read while the window is still open, without stop(), so the size must have been saved by the
    // resize itself.
    EXPECT_EQ(app().configReadLong("/General/MainFrameWidth", 0), 420);
}

TEST_F(MainWindowTest, MenusArePrunedByDefaultRdpModeAndHideList)
{
    makeController();
    EXPECT_EQ(labels(controller->getRootMenu()),
              "Auto-Find USB Servers|Specify USB Server...|-|Auto-Use All Devices|Start minimized|Always On Top|"
              "System Messages|-|Advanced Settings...|About|-|Exit");
    EXPECT_EQ(labels(controller->getServerMenu()),
              "Auto-Use all on this Server|Show Hubs|Reverse Clients...|-|Server Properties");
    EXPECT_EQ(labels(controller->getDeviceMenu()),
              "Use this device|-|Auto-Use Device|Auto-Use Port|Auto-Use Device/Port|-|Ignore...|"
              "Custom Event Handler...|-|Device Properties");
    EXPECT_EQ(labels(controller->getHubMenu()), "Hub Properties");
    controller->stop();
    controller.reset();
    settle();

    // Has to be set before the controller is built, since the menus are pruned at that point. The
    // three Auto-Use entries disappear, and the separators around them shrink to one.
    app().rdpMode = true;
    makeController();
    EXPECT_EQ(labels(controller->getDeviceMenu()),
              "Use this device|-|Ignore...|Custom Event Handler...|-|Device Properties");
    EXPECT_EQ(labels(controller->getServerMenu()), "Show Hubs|Reverse Clients...|-|Server Properties");
}

TEST(MenuPruning, TokensQualifiedByMenuNameAndShownLabels)
{
    // The menus loaded below come from this resource, so nothing further can be checked if it
    // fails to load.
    ASSERT_TRUE(loadUserInterfaceResource("EN-US"));
    auto tr = [](const wxString& key) { return translate(key); };
    // Row one hides by key within the named menu, and Exit matches nothing. Row two aims at
    // another menu and hides nothing, while its show list brings in an entry that is absent by
    // default. Row three skips empty tokens and matches shown labels, with or without the menu
    // name. Row four shows that a key in lower case does not match.
    struct Case {
        const char* menu;
        const char* hide;
        const char* show;
        const char* expected;
    } cases[] = {
        {"ServerMenu", "ServerMenu^SHOW_HUBS_MENU_ITEM,Exit", "",
         "Auto-Use all on this Server|Reverse Clients...|-|Server Properties"},
        {"ServerMenu", "DeviceMenu^SHOW_HUBS_MENU_ITEM", "Use All on this Server",
         "Auto-Use all on this Server|Use All on this Server|Show Hubs|Reverse Clients...|-|Server Properties"},
        {"ServerMenu", ",,Show Hubs,ServerMenu^Reverse Clients...", "",
         "Auto-Use all on this Server|-|Server Properties"},
        {"ServerMenu", "show_hubs_menu_item", "", "Auto-Use all on this Server|Show Hubs|Reverse Clients...|-|Server Properties"},
    };
    for (const Case& c : cases) {
        // Loaded anew for each row, because pruning changes the menu. It is attached to no window,
        // so the test owns and deletes it.
        std::unique_ptr<wxMenu> menu(wxXmlResource::Get()->LoadMenu(c.menu));
        ASSERT_TRUE(menu);
        hideMenuItems(menu.get(), c.menu, c.hide, c.show, tr);
        EXPECT_EQ(labels(menu.get()), c.expected) << c.hide;
    }
}
