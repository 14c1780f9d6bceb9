// What the "EVT" command may turn into an event.

#include <memory>

#include <gtest/gtest.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/PayloadEvents.h"
#include "core/Payloads.h"

TEST(PayloadEvents, RefusesWhatTheTableDoesNotAllow)
{
    struct Case { const char* xml; const char* reply; };
    // Replies are compared in full. Text that does not parse gets "ERROR:" without a blank after
    // it, while the refusals by id or class have one, and the last kind names the event, its
    // number and the class that was offered.
    const Case cases[] = {
        {"<bad", "ERROR:XML load failed"},
        {"", "ERROR:XML load failed"},
        {"<StringPayload string=\"x\"/>", "ERROR: Unknown event id 0"},       // no eventId
        {"<StringPayload eventId=\"9\"/>", "ERROR: Unknown event id 9"},      // a gap in the ids
        // Registered for another class: the handler would read the wrong layout.
        {"<StringPayload eventId=\"82\" string=\"x\"/>",
         "ERROR: Event EVT_GET_PASSWORD (82) cannot be sent as StringPayload"},
        {"<QualifiedAddressPayload eventId=\"62\"/>",
         "ERROR: Event EVT_CUSTOM_COMMAND (62) cannot be sent as QualifiedAddressPayload"},
        // Registered class, but not one a script may build.
        {"<IPCRequestPayload eventId=\"90\"/>",
         "ERROR: Event EVT_IPC_REQUEST (90) cannot be sent as IPCRequestPayload"},
        {"<ToggleSkyloomPayload eventId=\"94\" on=\"true\"/>",
         "ERROR: Event EVT_TOGGLE_SKYLOOM (94) cannot be sent as ToggleSkyloomPayload"},
        // Ids carrying a string, an integer or an object pointer are not payload events.
        {"<StringPayload eventId=\"55\" string=\"hub\"/>",
         "ERROR: Event EVT_AUTO_USE_HUB_BY_NAME (55) cannot be sent as StringPayload"},
        {"<x eventId=\"31\"/>", "ERROR: Event EVT_CLOSE_CONNECTION (31) cannot be sent as x"},
        {"<x eventId=\"142\"/>", "ERROR: Event EVT_APPLICATION_QUERY (142) cannot be sent as x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Starts as a non-null value that is never dereferenced, so the null check below proves
        // that a refusal resets the caller's pointer.
        wxThreadEvent* event = reinterpret_cast<wxThreadEvent*>(1);
        EXPECT_EQ(buildEventFromXML(c.xml, event), c.reply);
        EXPECT_EQ(event, nullptr);
    }
}

TEST(PayloadEvents, BuildsTheRegisteredPayload)
{
    wxThreadEvent* raw = nullptr;
    // An empty reply means success, and only then does the pointer hold an event.
    ASSERT_EQ(buildEventFromXML("<QualifiedAddressPayload eventId=\"57\" address=\"5\" connectionId=\"70000\"/>", raw), "");
    // The caller owns the event that was built, so it is put under a smart pointer at once.
    std::unique_ptr<wxThreadEvent> event(raw);
    EXPECT_EQ(event->GetId(), EVT_USE_DEVICE);
    auto payload = payloadOf<QualifiedAddressPayload>(*event);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->address, 5u);
    // The field is 16 bits wide and the number is cut, not refused: 70000 - 65536 = 4464.
    EXPECT_EQ(payload->connectionId, 4464u);

    ASSERT_EQ(buildEventFromXML("<ReversePayload eventId=\"74\" serverSerial=\"S\" clientHost=\"&lt;h&gt;\" clientPort=\"7573\"/>", raw), "");
    // Frees the first event and takes over the second.
    event.reset(raw);
    auto reverse = payloadOf<ReversePayload>(*event);
    ASSERT_TRUE(reverse);
    // The entities of the XML text are resolved before the payload is filled.
    EXPECT_EQ(reverse->clientHost, "<h>");
    EXPECT_EQ(reverse->clientPort, 7573);
}

TEST(PayloadEvents, IdWithoutPayloadGoesWithoutOne)
{
    wxThreadEvent* raw = nullptr;
    // Id 42 is registered without a payload, so neither the class named by the element nor its
    // string leads to a refusal; both are dropped.
    ASSERT_EQ(buildEventFromXML("<StringPayload eventId=\"42\" string=\"ignored\"/>", raw), "");
    std::unique_ptr<wxThreadEvent> event(raw);
    EXPECT_EQ(event->GetId(), EVT_CLEAR_LOG);
    EXPECT_FALSE(hasPayload<StringPayload>(*event));
}
