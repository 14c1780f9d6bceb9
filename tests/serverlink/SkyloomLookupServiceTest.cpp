// The relay lookup's own identity and its part of the manual server list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/Utilities.h"
#include "serverlink/relay/SkyloomLookupService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/TempDir.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
class SkyloomLookupTest : public WxLoopTest {
protected:
    std::unique_ptr<SkyloomLookupService> make()
    {
        return std::make_unique<SkyloomLookupService>(&app, [](const RelayId&) { return false; });
    }
    MemorySettingsApplication app;
};

template <size_t N>
std::array<uint8_t, N> decode(const wxString& text)
{
    std::array<uint8_t, N> out {};
    size_t size = N;
    EXPECT_TRUE(base58Decode(out.data(), &size, text.utf8_str().data(), text.utf8_str().length())) << text;
    return out;
}
}

TEST_F(SkyloomLookupTest, IdentityIsCreatedOnceAndKept)
{
    wxString id, pin;
    {
        auto service = make();
        id = app.get("/Transport/SkyloomId");
        pin = app.get("/Transport/SkyloomPin");
        ASSERT_FALSE(id.empty());
        ASSERT_FALSE(pin.empty());
        EXPECT_EQ(decode<16>(id), service->getOwnId());
        EXPECT_EQ(decode<4>(pin), service->getOwnPin());
        EXPECT_NE(service->getOwnPin(), RelayPin {});
    }
    auto again = make();
    EXPECT_EQ(app.get("/Transport/SkyloomId"), id);
    EXPECT_EQ(app.get("/Transport/SkyloomPin"), pin);
}

TEST_F(SkyloomLookupTest, UndecodableIdentityIsRegeneratedButAStoredZeroPinIsUsed)
{
    LineLogCapture log;
    app.set("/Transport/SkyloomId", "not-base58-0OIl");
    app.set("/Transport/SkyloomPin", "1111");  // four zero bytes
    auto service = make();
    EXPECT_TRUE(log.contains("Cannot decode your skyloomId, regenerating..."));
    EXPECT_NE(app.get("/Transport/SkyloomId"), "not-base58-0OIl");
    EXPECT_EQ(service->getOwnPin(), RelayPin {});
    EXPECT_EQ(app.get("/Transport/SkyloomPin"), "1111");
}

TEST_F(SkyloomLookupTest, UuidTextBecomesSixteenBytes)
{
    TempDir dir;
    const std::string path = dir.path("uuid");
    std::ofstream(path) << "00112233-4455-6677-8899-aabbccddeeff\n";
    uint8_t out[16] = {};
    ASSERT_TRUE(SkyloomLookupService::getUUID(out, path.c_str()));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], 0x11 * i);
    uint8_t untouched[16] = {7};
    EXPECT_FALSE(SkyloomLookupService::getUUID(untouched, dir.path("missing").c_str()));
    EXPECT_EQ(untouched[0], 7);
}

TEST_F(SkyloomLookupTest, RelayAddressesJoinAndLeaveTheManualList)
{
    auto service = make();
    app.set("/Settings/ManualHubs", "host1:7575");
    const int before = app.writes;
    postEvent(EVT_ADD_MANUAL_SERVER_TEXT, StringPayload("2NEpo7TZRRrLZSi2U-3mJr"));
    pumpPending();
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "host1:7575,2NEpo7TZRRrLZSi2U-3mJr");
    postEvent(EVT_ADD_MANUAL_SERVER_TEXT, StringPayload("2NEpo7TZRRrLZSi2U-3mJr"));
    pumpPending();
    EXPECT_EQ(app.writes, before + 1);  // already listed: not written again
    postEvent(EVT_REMOVE_MANUAL_SERVER_TEXT, StringPayload("2NEpo7TZRRrLZSi2U-3mJr"));
    pumpPending();
    EXPECT_EQ(app.get("/Settings/ManualHubs"), "host1:7575");
}
