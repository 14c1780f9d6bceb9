// What a flooding server can push towards the main thread: repeated records and messages
// are dropped, messages are rate-limited, and a connection whose events pile up unhandled
// is closed.
#include <cstring>

#include "core/AppPayloads.h"
#include "core/DeviceEvent.h"
#include "core/Events.h"
#include "serverlink/MessageCatalogue.h"
#include "tests/serverlink/ProtocolTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
Message record(uint32_t address, uint8_t state)
{
    Message m = incoming(MSG_DEVICE_INFO, 226, address);
    std::memset(m.payload(), 0, 226);
    writeField<uint32_t>(m, 165, address);
    writeField<uint8_t>(m, 169, state);
    return m;
}

Message text(const char* s)
{
    Message m = incoming(MSG_SERVER_MESSAGE, uint32_t(std::strlen(s) + 1));
    std::memcpy(m.payload(), s, std::strlen(s) + 1);
    return m;
}

using FloodLimits = WxLoopTest;
}

TEST_F(FloodLimits, RepeatedRecordsAndMessagesAreDroppedAndMessagesRateLimited)
{
    FakeLink link(3);
    ProtocolHandler handler(&link, [] { return nullptr; });
    EventSink sink({EVT_DEVICE_CHANGED, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_USE_DEVICE}, true);
    for (int i = 0; i < 100; ++i)
        handler.dispatch(incoming(MSG_REQUEST_USE, 0, 1 + i % 2));
    for (int i = 0; i < 100; ++i)
        handler.dispatch(record(5, 1));
    handler.dispatch(record(5, 3));  // a change goes through at once
    handler.dispatch(record(6, 1));
    for (int i = 0; i < 50; ++i)
        handler.dispatch(text("same again"));
    for (int i = 0; i < 100; ++i)
        handler.dispatch(text(wxString::Format("number %d", i).utf8_str()));
    pumpPending();
    EXPECT_EQ(sink.count(EVT_DEVICE_CHANGED), 3u);
    EXPECT_EQ(sink.count(EVT_USE_DEVICE), 2u);
    EXPECT_EQ(sink.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX), size_t(ProtocolHandler::kMaxTextsPerSecond));
}

TEST_F(FloodLimits, AConnectionWhoseEventsPileUpIsClosed)
{
    FakeLink link(3);
    ProtocolHandler handler(&link, [] { return nullptr; });
    handler.start();
    // The main thread handles nothing meanwhile: every event stays queued.
    const int sent = ProtocolHandler::kMaxEventBacklog + 5000;
    for (int i = 0; i < sent; ++i)
        handler.queueMessage(record(uint32_t(i + 1), 1));
    handler.stopAndJoin();
    EventSink sink({EVT_DEVICE_CHANGED, EVT_CLOSE_CONNECTION}, true);
    LineLogCapture log;
    pumpPending();
    EXPECT_LE(sink.count(EVT_DEVICE_CHANGED), size_t(ProtocolHandler::kMaxEventBacklog) + 1);
    ASSERT_EQ(sink.count(EVT_CLOSE_CONNECTION), 1u);
    EXPECT_EQ(sink.nth(EVT_CLOSE_CONNECTION).GetInt(), 3);
    EXPECT_TRUE(log.contains("sends faster than it can be handled"));
}

// Messages waiting for the handler's thread are bounded too: past the bound the connection
// is closed and the rest are dropped, so a close never first works through a flood.
TEST_F(FloodLimits, MessagesWaitingForTheHandlerAreBounded)
{
    LineLogCapture log;
    FakeLink link(3);
    ProtocolHandler handler(&link, [] { return nullptr; });
    for (size_t i = 0; i < ProtocolHandler::kMaxQueuedMessages + 100; ++i)
        handler.queueMessage(record(1, 1));  // the handler's thread is not running yet
    EventSink sink({EVT_CLOSE_CONNECTION, EVT_DEVICE_CHANGED}, true);
    handler.start();
    handler.stopAndJoin();
    pumpPending();
    EXPECT_EQ(sink.count(EVT_CLOSE_CONNECTION), 1u);
    // The rest repeat it: passed on again at most once a second (slow builds take seconds).
    EXPECT_GE(sink.count(EVT_DEVICE_CHANGED), 1u);
    EXPECT_LE(sink.count(EVT_DEVICE_CHANGED), 10u);
    EXPECT_EQ(log.count("sends faster than its messages can be handled"), 1u);
}
