// Real pointer and key events (xdotool through the X server) over the video panel reach a
// fake emulator dongle on a pty, through the real emulator dongle object, as the exact
// records the target's side receives.

#include <cstdio>
#include <cstdlib>

#include <wx/utils.h>

#include "kvmip/link/EmulatorDongle.h"
#include "tests/kvm_gui/KvmPanelFixture.h"
#include "tests/support/kvm/FakeDongle.h"

using namespace kvmpanel;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const char* text)
{
    return hexBytes(text);
}

OsDeviceBoundEventPayload emulatorRecord(const std::string& port)
{
    OsDeviceBoundEventPayload p;
    p.connectionId = 3;
    p.address = 0x10007;
    p.idVendor = 0x1209;
    p.idProduct = 1;
    p.deviceSerial = "EMU0000000000001";
    p.osDevice = wxString::FromUTF8(port);
    p.connectionName = "server-1";
    return p;
}

bool xdotool(const std::string& args)
{
    const std::string command = "xdotool " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class PanelInputTest : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xdotool is not installed";
        fake = std::make_unique<FakeDongle>();
        fake->setHeartbeat(200ms, 0x0F);  // initialised, accepting input, host active and awake
        dongle = Dongle::create<EmulatorDongle>(settings, emulatorRecord(fake->path()));
        ASSERT_TRUE(fake->waitOpens(1));
        emulator = std::make_unique<EmulatorInput>(settings, emulatorRecord(fake->path()));
        ASSERT_TRUE(pumpUntil([&] { return emulator->getDongleState() == 0x0F; }));
        io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    }
    void TearDown() override
    {
        closePanel();
        emulator.reset();
        dongle.reset();
        fake.reset();
        PanelFixture::TearDown();
    }

    // The panel in a frame of its own, 320 x 240, with the X input focus.
    void openFocused()
    {
        // The pointer starts outside the frame, so that pointing into the panel enters it.
        ASSERT_TRUE(xdotool("mousemove --sync 1 1"));
        open();
        frame->SetTitle("KVM panel input test");
        frame->SetClientSize(320, 240);
        ASSERT_TRUE(pumpUntil([&] { return panel->GetClientSize() == wxSize(320, 240); }));
        ASSERT_TRUE(xdotool("search --sync --onlyvisible --name '^KVM panel input test$' windowfocus --sync"));
        panel->SetFocus();
        settle();
    }
    // Moves the pointer to a canvas position, and lets the toolkit see it before the next
    // move (it would merge them, as it does with a real mouse).
    void pointAt(int x, int y)
    {
        const wxPoint origin = panel->GetScreenPosition();
        ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(origin.x + x) + " " + std::to_string(origin.y + y)));
        settle();
    }
    std::vector<Bytes> records(uint8_t id) { return fake->payloadsOf(id); }
    // Runs the GUI until the dongle has n records of the id.
    bool waitRecords(uint8_t id, size_t n)
    {
        return pumpUntil([&] { return fake->count(id) >= n; });
    }
    bool waitLast(uint8_t id, const Bytes& record)
    {
        const bool ok = pumpUntil([&] {
            const auto r = records(id);
            return !r.empty() && r.back() == record;
        });
        if (!ok) {
            const wxRect r = panel->GetScreenRect();
            wxPoint mouse = wxGetMousePosition();
            ADD_FAILURE() << "panel at " << r.x << "," << r.y << " " << r.width << "x" << r.height << ", pointer at "
                          << mouse.x << "," << mouse.y << ", input " << (panel->isInputActive() ? "active" : "inactive");
            for (const auto& r : records(id)) {
                std::string text;
                for (uint8_t b : r) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%02X ", b);
                    text += hex;
                }
                ADD_FAILURE() << "record " << int(id) << ": " << text;
            }
        }
        return ok;
    }

    std::unique_ptr<FakeDongle> fake;
    std::unique_ptr<EmulatorDongle> dongle;
};

}

TEST_F(PanelInputTest, PointerAndKeysOverTheVideoReachTheTargetAsAbsoluteRecords)
{
    openFocused();
    // Into the panel, then across it: an entry need not come with a movement.
    pointAt(10, 10);
    pointAt(150, 110);
    pointAt(160, 120);
    // The middle of a 320 x 240 canvas: 16383 on both axes.
    ASSERT_TRUE(waitLast(5, bytes("03 00 FF 3F FF 3F 00 00 00")));
    fake->clear();
    ASSERT_TRUE(xdotool("click 1"));
    ASSERT_TRUE(waitRecords(5, 2));
    EXPECT_EQ(records(5), (std::vector<Bytes>{bytes("03 01 FF 3F FF 3F 00 00 00"), bytes("03 00 FF 3F FF 3F 00 00 00")}));
    fake->clear();
    ASSERT_TRUE(xdotool("click 3"));
    ASSERT_TRUE(waitRecords(5, 2));
    EXPECT_EQ(records(5), (std::vector<Bytes>{bytes("03 02 FF 3F FF 3F 00 00 00"), bytes("03 00 FF 3F FF 3F 00 00 00")}));
    // One notch down: wheel -24 and back to 0.
    fake->clear();
    ASSERT_TRUE(xdotool("click 5"));
    ASSERT_TRUE(waitRecords(5, 2));
    EXPECT_EQ(records(5), (std::vector<Bytes>{bytes("03 00 FF 3F FF 3F E8 00 00"), bytes("03 00 FF 3F FF 3F 00 00 00")}));

    fake->clear();
    ASSERT_TRUE(xdotool("key a"));
    ASSERT_TRUE(xdotool("key shift+b"));
    ASSERT_TRUE(xdotool("key Return"));
    ASSERT_TRUE(waitRecords(7, 8));
    EXPECT_EQ(records(7), (std::vector<Bytes>{
                              bytes("01 00 04 00 00 00 00 00"), bytes("01 00 00 00 00 00 00 00"),
                              // Shift comes up before the B.
                              bytes("01 02 00 00 00 00 00 00"), bytes("01 02 05 00 00 00 00 00"),
                              bytes("01 00 05 00 00 00 00 00"), bytes("01 00 00 00 00 00 00 00"),
                              bytes("01 00 28 00 00 00 00 00"), bytes("01 00 00 00 00 00 00 00"),
                          }));

    // A quarter in from the top left corner.
    pointAt(80, 60);
    ASSERT_TRUE(waitLast(5, bytes("03 00 FF 1F FF 1F 00 00 00")));
    screenshot(frame, "kvm_panel_input");
}

TEST_F(PanelInputTest, RelativeModeMovesByScaledStepsAndTheChordHandsThePointerBack)
{
    auto change = KVMIPEmulatorRequestPayload(3, 0x10007);
    change.mouseMode = 1;
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, change);
    ASSERT_TRUE(pumpUntil([&] { return emulator->getMouseMode() == 1; }));
    openFocused();
    // The first movement after entry only takes the reference; step on until one is sent.
    int at = 100;
    for (; at < 110 && fake->count(6) == 0; ++at) {
        pointAt(at, at);
        pumpUntil([&] { return fake->count(6) > 0; }, 300ms);
    }
    ASSERT_GT(fake->count(6), 0u);
    --at;
    pumpUntil([] { return false; }, 100ms);  // past the dongle's motion coalescing
    fake->clear();
    // A 320 x 240 canvas on a 1280 x 1024 display: factors ceil(2) = 2 and ceil(2.13) = 3.
    pointAt(at + 10, at + 5);
    ASSERT_TRUE(waitRecords(6, 1));
    EXPECT_EQ(records(6), std::vector<Bytes>{bytes("03 00 14 00 0F 00 00 00 00")});

    // Ctrl+Alt alone: all keys up on the target, and the panel lets go.
    fake->clear();
    ASSERT_TRUE(xdotool("keydown ctrl alt"));
    ASSERT_TRUE(xdotool("keyup alt ctrl"));
    ASSERT_TRUE(waitRecords(7, 2));
    settle();
    EXPECT_EQ(records(7), (std::vector<Bytes>{bytes("01 01 00 00 00 00 00 00"), bytes("01 00 00 00 00 00 00 00")}));
    // Released: movements and keys stay local.
    pointAt(150, 150);
    ASSERT_TRUE(xdotool("key a"));
    std::this_thread::sleep_for(200ms);
    settle();
    EXPECT_TRUE(records(6).empty());
    EXPECT_EQ(records(7).size(), 2u);
}
