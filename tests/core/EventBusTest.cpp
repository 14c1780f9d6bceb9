/*
 * Posts events to wxTheApp through the bus's helpers and checks who receives them, in what order,
 * and with what payload. Posting queues an event; a bound handler sees it once the test pumps the
 * loop, so the tests follow the order bind, post, pump, check, unbind. Handlers write to plain
 * local objects that the test reads afterwards, which works because delivery happens on the
 * pumping thread. The refusal and type checks also read the captured log. The last test needs no
 * loop: it compares the event table, row by row, with a literal copy.
 */
#include <memory>
#include <thread>
#include <vector>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Handler that writes its tag to a shared log, so the log shows which handlers ran and in what
// order. Deriving from wxEvtHandler lets wx drop the binding if a recorder is destroyed while
// still bound, as when a failed ASSERT leaves the test early.
struct Recorder : wxEvtHandler {
    // The parameters carry the members' names: outside the parentheses of the initializer list the
    // name is the member, inside it is the parameter.
    explicit Recorder(std::vector<int>* log, int tag, bool skip) : log(log), tag(tag), skip(skip) {}
    void handle(wxThreadEvent& e)
    {
        // The tag goes in before the skip decision, so a handler that ends delivery is recorded
        // too.
        log->push_back(tag);
        // wx takes an event as handled when its handler returns without Skip, and stops looking.
        // Skip makes it go on to the next matching handler.
        if (skip)
            e.Skip();
    }
    // Not owned, and shared by several recorders; it must outlive each of them.
    std::vector<int>* log;
    // Identifies this recorder in the log.
    int tag;
    // True passes the event on to handlers bound earlier, false ends delivery here.
    bool skip;
};
}

using EventBusTest = WxLoopTest;

// wx searches dynamic bindings from the newest to the oldest, and code that binds a second handler
// for an id depends on that. The three rounds below take handlers away one at a time to show the
// order, the effect of Skip, and an event without listeners.
TEST_F(EventBusTest, LaterBoundHandlerRunsFirstAndSkipPassesOn)
{
    // Declared ahead of the recorders, so it is destroyed after them and their pointers stay
    // valid.
    std::vector<int> order;
    // Just the second one skips. With all three bound the third ends delivery; without it, the
    // event goes to the second, is skipped, and ends at the first.
    Recorder first(&order, 1, false), second(&order, 2, true), third(&order, 3, false);
    // The order of these three calls is what the test is about: swapping them changes the expected
    // logs.
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &first, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &second, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &third, EVT_SHOW_MAIN_WINDOW);

    // A true result means the event was accepted for delivery, not that a handler has run.
    ASSERT_TRUE(postEvent(EVT_SHOW_MAIN_WINDOW));
    // One event goes through its whole chain of handlers in a single dispatch. Had the third one
    // skipped, the log would already read 3, 2, 1 here, so waiting for the first entry is enough.
    ASSERT_TRUE(pumpUntil([&] { return !order.empty(); }));
    EXPECT_EQ(order, std::vector<int>({3}));  // third does not skip: delivery ends there

    // Unbind finds the binding by the same event type, method, object and id that Bind was given.
    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &third, EVT_SHOW_MAIN_WINDOW);
    // Drops the 3 from the first round so that the next comparison sees the second round alone.
    order.clear();
    postEvent(EVT_SHOW_MAIN_WINDOW);
    // Waits for exactly two entries. If the third handler were still bound and ended delivery, the
    // log would stay at one entry and the wait would fail.
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, std::vector<int>({2, 1}));

    // With both remaining recorders gone, nothing in this test listens for the id any more.
    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &second, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &first, EVT_SHOW_MAIN_WINDOW);
    order.clear();
    postEvent(EVT_SHOW_MAIN_WINDOW);
    // There is no condition to wait for when nothing should happen, so the queue is simply worked
    // through before the log is checked.
    pumpPending();
    EXPECT_TRUE(order.empty());  // dropped without error once nobody listens
}

namespace {
// Counts deliveries and skips each one, so handlers bound earlier for the same id still get their
// turn. One object can be bound for several ids, and the count is then their sum.
struct Counter : wxEvtHandler {
    void handle(wxThreadEvent& e)
    {
        ++count;
        e.Skip();
    }
    int count = 0;
};
}

// Nothing that does not fit the id's registered payload leaves the poster.
TEST_F(EventBusTest, PostingAPayloadThatDoesNotFitTheIdIsRefused)
{
    Counter counter;
    // One id for each of four payload kinds: none, object, integer and string, in that order. The
    // counter listens to all four, so a wrongly queued event for one of them would be counted.
    const int ids[] = {EVT_SHOW_MAIN_WINDOW, EVT_APP_EXIT_REQUEST, EVT_CLOSE_CONNECTION, EVT_AUTO_USE_HUB_BY_NAME};
    for (int id : ids)
        wxTheApp->Bind(wxEVT_THREAD, &Counter::handle, &counter, id);
    {
        // The capture is limited to this block, so the accepted posts further down are not part of
        // its counts.
        LogCapture log;
        EXPECT_FALSE(postEvent(EVT_SHOW_MAIN_WINDOW, AppExitRequestPayload(0)));  // carries nothing
        EXPECT_FALSE(postEvent(EVT_APP_EXIT_REQUEST));                             // needs its payload
        EXPECT_FALSE(postEvent(EVT_APP_EXIT_REQUEST, MessageBoxEvent("x", 0)));    // another class
        EXPECT_FALSE(postStringEvent(EVT_CLOSE_CONNECTION, "1"));                  // carries an integer
        EXPECT_FALSE(postIntEvent(EVT_AUTO_USE_HUB_BY_NAME, 3));                   // carries a string
        // The pointer is a valid object; the post is refused because this id is registered without
        // a payload.
        EXPECT_FALSE(postObjectEvent(EVT_SHOW_MAIN_WINDOW, wxTheApp));
        EXPECT_FALSE(postEvent(9));  // a number that carries no event
        // One line for each of the seven posts above, so a refusal that left no trace in the log
        // would fail here.
        EXPECT_EQ(log.count("Refused to post event"), 7);
        // Comes from the MessageBoxEvent posted under the exit id. The message names both the
        // class given and the class registered.
        EXPECT_TRUE(log.contains("payload MessageBoxEvent does not match its registered payload AppExitRequestPayload"));
    }
    // A false result alone would not prove that nothing was queued. Pumping gives a stray event
    // the chance to reach the counter.
    pumpPending();
    EXPECT_EQ(counter.count, 0);

    // The same four ids, now each with the payload it is registered for, show that the refusals
    // above were due to the payload and not to the id.
    EXPECT_TRUE(postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(1)));
    // A negative number is an ordinary integer payload and must be accepted.
    EXPECT_TRUE(postIntEvent(EVT_CLOSE_CONNECTION, -1));
    EXPECT_TRUE(postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "hub"));
    EXPECT_TRUE(postEvent(EVT_SHOW_MAIN_WINDOW));
    // The count was still 0 after the refusals, so 4 means one delivery for each accepted post.
    EXPECT_TRUE(pumpUntil([&] { return counter.count == 4; }));
    for (int id : ids)
        wxTheApp->Unbind(wxEVT_THREAD, &Counter::handle, &counter, id);
}

// A handler that reads the payload as the wrong class gets nothing and the fault is
// logged; the right class reads the copy that was posted.
TEST_F(EventBusTest, PayloadOfChecksTheStoredType)
{
    // The caller owns what makeEvent returns until it is posted. This one is not posted, so the
    // unique_ptr frees it and the payload can be read without running the loop.
    std::unique_ptr<wxThreadEvent> event(makeEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("hello", 5)));
    LogCapture log;
    // Asking for the wrong class gives an empty optional and leaves the stored payload in place,
    // as the successful read below shows.
    EXPECT_FALSE(payloadOf<AppExitRequestPayload>(*event).has_value());
    // The log line gives the event's name and its number, 28, together with the class that was
    // asked for.
    EXPECT_TRUE(log.contains("Dropped event EVT_DISPLAY_SINGLE_MESSAGE_BOX (28): its payload is not a AppExitRequestPayload"));

    auto box = payloadOf<MessageBoxEvent>(*event);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->message, "hello");
    EXPECT_EQ(box->style, 5);
    // Still true after payloadOf has read the box: reading does not take the payload out of the
    // event.
    EXPECT_TRUE(hasPayload<MessageBoxEvent>(*event));

    // Built directly and not through makeEvent, so it has the right id but no payload. That must
    // be handled like a wrong class.
    wxThreadEvent empty(wxEVT_THREAD, EVT_APP_EXIT_REQUEST);
    EXPECT_FALSE(payloadOf<AppExitRequestPayload>(empty).has_value());
    // One line for the wrong class and one for the missing payload. The matching read and
    // hasPayload added none.
    EXPECT_EQ(log.count("Dropped event"), 2);
}

// Events posted from many threads are each delivered once, in each poster's order.
TEST_F(EventBusTest, PostsFromManyThreadsArriveOnceInPosterOrder)
{
    // 8 posters with 2000 events each make 16000 deliveries.
    constexpr int kThreads = 8, kPerThread = 2000;
    // Checks the sequence of each poster separately, since events of different threads may
    // interleave in any way. Its counters need no lock: the handler runs on the thread that pumps,
    // not on the posters.
    struct Sink : wxEvtHandler {
        void handle(wxThreadEvent& e)
        {
            auto box = payloadOf<MessageBoxEvent>(e);
            // A failed ASSERT returns from this handler alone, not from the test. The event then
            // stays uncounted and the total falls short.
            ASSERT_TRUE(box);
            // The posters put their thread number, 0 to 7, in the style and their running number
            // in the message text. The thread number indexes the array below, so it must stay
            // under kThreads.
            int thread = static_cast<int>(box->style);
            long seq = 0;
            box->message.ToLong(&seq);
            // A lost, repeated or overtaken event shows as a mismatch. If 3 arrives when 2 is
            // expected, that is one fault; a late 2 then meets an expected 4 and is a second.
            if (seq != next[thread])
                ++outOfOrder;
            // Continues from the number actually seen, so a single gap is counted once and not
            // again for each later event.
            next[thread] = seq + 1;
            ++total;
        }
        // The next number expected from each poster, starting at 0 like the posters' own loops.
        long next[kThreads] = {};
        int outOfOrder = 0;
        int total = 0;
    } sink;
    // Bound before the first thread starts, otherwise early events could be dispatched with nobody
    // listening.
    wxTheApp->Bind(wxEVT_THREAD, &Sink::handle, &sink, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value: the loop changes t while earlier threads are
        // still running.
        posters.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(wxString::Format("%d", i), t));
        });
    }
    // Pumps while the posters are still posting. The result is kept and checked later, because
    // leaving the test before the joins would destroy joinable threads, which ends the process.
    bool done = pumpUntil([&] { return sink.total == kThreads * kPerThread; }, std::chrono::seconds(30));
    for (auto& p : posters)
        p.join();
    // The wait stops as soon as the total is reached. This further round delivers whatever is
    // still queued, so a duplicated event would push the total above 16000.
    pumpPending();
    // The sink is a local object, so its binding is removed before it goes out of scope.
    wxTheApp->Unbind(wxEVT_THREAD, &Sink::handle, &sink, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    EXPECT_TRUE(done);
    EXPECT_EQ(sink.total, kThreads * kPerThread);
    EXPECT_EQ(sink.outOfOrder, 0);
}

namespace {
// One row of the expected table. It is written out separately from the real one so that a change
// there shows up as a difference.
struct ExpectedEvent {
    int id;
    const char* name;
    // Rows of kind Object name their class; rows of the other kinds leave it empty.
    PayloadKind kind;
    // Must not be null, since the test reads its first character to tell whether there is a name
    // to compare.
    const char* payloadClass;  // empty: not compared
};
// The ids are plain numbers and not the EVT_ constants, so renumbering a constant cannot change
// the expectation along with it. They run from 1 to 225 with 21 numbers unassigned, which leaves
// 204 rows.
const ExpectedEvent kExpectedEvents[] = {
    {1, "EVT_PORT_POWER_CONTROL", PayloadKind::Object, "PortPowerControlPayload"},
    {2, "EVT_SEND_CUSTOM_EVENT", PayloadKind::Object, "AddressConnIdStringPayload"},
    {3, "EVT_EDIT_CLIENT_EVENT_HOOK", PayloadKind::Object, "AddressConnIdStringPayload"},
    {4, "EVT_DEBUG_CAPTURE_FINISHED", PayloadKind::None, ""},
    {5, "EVT_TOGGLE_DEBUG_MODE", PayloadKind::None, ""},
    {6, "EVT_SET_DRIVER_DEBUG_LEVEL", PayloadKind::Object, "SetDebugLevelPayload"},
    {7, "EVT_SET_SERVER_DEBUG_LEVEL", PayloadKind::Object, "SetDebugLevelPayload"},
    {8, "EVT_SET_TREE_ROOT_LABEL", PayloadKind::String, ""},
    {10, "EVT_AUTO_FIND_OFF", PayloadKind::None, ""},
    {12, "EVT_SERVER_FOUND", PayloadKind::Object, "LookupStateChangePayload"},
    {13, "EVT_REFRESH_LOOKUPS", PayloadKind::None, ""},
    {14, "EVT_CONNECTION_CHANGED", PayloadKind::Object, "ConnectionEvent"},
    {15, "EVT_DEVICE_CHANGED", PayloadKind::Object, "DeviceEvent"},
    {16, "EVT_PERFORM_USE_DEVICE", PayloadKind::Object, "QualifiedAddressPayload"},
    {17, "EVT_PERFORM_STOP_USING_DEVICE", PayloadKind::Object, "QualifiedAddressPayload"},
    {18, "EVT_RENAME_SERVER", PayloadKind::Object, "RenameServerPayload"},
    {20, "EVT_LOOKUP_STATE_CONTROL", PayloadKind::Object, "LookupStateControlEvent"},
    {21, "EVT_ADD_MANUAL_SERVER", PayloadKind::Object, "HostPortPayload"},
    {22, "EVT_REMOVE_MANUAL_SERVER", PayloadKind::Object, "HostPortPayload"},
    {23, "EVT_ADD_MANUAL_SERVER_TEXT", PayloadKind::Object, "StringPayload"},
    {24, "EVT_REMOVE_MANUAL_SERVER_TEXT", PayloadKind::Object, "StringPayload"},
    {25, "EVT_SET_DEVICE_NICKNAME", PayloadKind::Object, "SetDeviceNicknamePayload"},
    {26, "EVT_RENAME_DEVICE", PayloadKind::Object, "AddressConnIdStringPayload"},
    {27, "EVT_DISPLAY_COALESCABLE_MESSAGE_BOX", PayloadKind::Object, "MessageBoxEvent"},
    {28, "EVT_DISPLAY_SINGLE_MESSAGE_BOX", PayloadKind::Object, "MessageBoxEvent"},
    {29, "EVT_APP_EXIT_REQUEST", PayloadKind::Object, "AppExitRequestPayload"},
    {31, "EVT_CLOSE_CONNECTION", PayloadKind::Int, ""},
    {32, "EVT_STOP_CONNECTIONS", PayloadKind::None, ""},
    {33, "EVT_CONNECTIONS_STOPPED", PayloadKind::None, ""},
    {34, "EVT_SHUTDOWN_COMPLETE", PayloadKind::None, ""},
    {35, "EVT_STOP_CLIENT_DRIVER", PayloadKind::None, ""},
    {36, "EVT_SHOW_ABOUT_DIALOG", PayloadKind::None, ""},
    {37, "EVT_SHOW_MAIN_WINDOW", PayloadKind::None, ""},
    {38, "EVT_SERVER_CONFIG_CHANGED", PayloadKind::Object, "ServerConfigChangedEvent"},
    {39, "EVT_LOG_ITEM", PayloadKind::Object, "LogItemEvent"},
    {40, "EVT_SHOW_LOG_VIEWER", PayloadKind::None, ""},
    {41, "EVT_SHOW_STATISTICS", PayloadKind::None, ""},
    {42, "EVT_CLEAR_LOG", PayloadKind::None, ""},
    {43, "EVT_LOG_CLEARED", PayloadKind::None, ""},
    {44, "EVT_LOG_VIEWER_SCROLL_TO_END", PayloadKind::None, ""},
    {45, "EVT_BIND_ACK", PayloadKind::Object, "BindAckEvent"},
    {46, "EVT_UNBIND_ACK", PayloadKind::Object, "UnbindAckEvent"},
    {47, "EVT_TOGGLE_AUTO_FIND", PayloadKind::None, ""},
    {48, "EVT_TOGGLE_AUTO_USE_ALL", PayloadKind::None, ""},
    {49, "EVT_TOGGLE_AUTO_USE_HUB", PayloadKind::Object, "ToggleAutoUsePayload"},
    {50, "EVT_TOGGLE_AUTO_USE_DEVICE_PORT", PayloadKind::Object, "ToggleAutoUsePayload"},
    {51, "EVT_TOGGLE_AUTO_USE_DEVICE", PayloadKind::Object, "ToggleAutoUsePayload"},
    {52, "EVT_TOGGLE_AUTO_USE_PORT", PayloadKind::Object, "ToggleAutoUsePayload"},
    {53, "EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS", PayloadKind::Object, "QualifiedAddressPayload"},
    {54, "EVT_AUTO_USE_DEVICE_BY_ADDRESS", PayloadKind::Object, "QualifiedAddressPayload"},
    {55, "EVT_AUTO_USE_HUB_BY_NAME", PayloadKind::String, ""},
    {56, "EVT_AUTO_USE_PORT_BY_ADDRESS", PayloadKind::Object, "QualifiedAddressPayload"},
    {57, "EVT_USE_DEVICE", PayloadKind::Object, "QualifiedAddressPayload"},
    {58, "EVT_STOP_USING_DEVICE", PayloadKind::Object, "QualifiedAddressPayload"},
    {59, "EVT_TOGGLE_REVERSE_LOOKUP", PayloadKind::None, ""},
    {60, "EVT_TOGGLE_SSL_REVERSE_LOOKUP", PayloadKind::None, ""},
    {61, "EVT_CLOSE_ALL_CONNECTIONS", PayloadKind::None, ""},
    {62, "EVT_CUSTOM_COMMAND", PayloadKind::Object, "StringPayload"},
    {63, "EVT_DRIVER_CUSTOM_COMMAND", PayloadKind::String, ""},
    {64, "EVT_REQUEST_SERVER_ADMIN", PayloadKind::Int, ""},
    {65, "EVT_START_SERVER_ADMIN", PayloadKind::Object, "StartServerAdminPayload"},
    {66, "EVT_ENCRYPTED_REQUEST", PayloadKind::Object, "EncryptedRequest"},
    {67, "EVT_REMOTE_EXEC_RESPONSE", PayloadKind::Object, "RemoteExecResponse"},
    {70, "EVT_SET_ADMIN_PASSWORD", PayloadKind::Object, "EncryptedRequest"},
    {71, "EVT_DEVICE_USE_PENDING", PayloadKind::Object, "QualifiedAddressPayload"},
    {72, "EVT_IGNORE_DEVICE_REQUEST", PayloadKind::Object, "IgnoreDevicePayload"},
    {73, "EVT_IGNORE_DEVICE", PayloadKind::Object, "IgnoreDevicePayload"},
    {74, "EVT_ADD_REVERSE_CLIENT", PayloadKind::Object, "ReversePayload"},
    {75, "EVT_REMOVE_REVERSE_CLIENT", PayloadKind::Object, "ReversePayload"},
    {76, "EVT_LIST_REVERSE_CLIENTS", PayloadKind::Object, "StringPayload"},
    {77, "EVT_LIST_REVERSE_CLIENTS_ACK", PayloadKind::Object, "ListReverseClientsAckPayload"},
    {78, "EVT_USER_CUSTOM_COMMAND", PayloadKind::String, ""},
    {79, "EVT_REQUEST_DEVICE_PASSWORD", PayloadKind::Object, "RequestDevicePasswordPayload"},
    {80, "EVT_SEND_DEVICE_PASSWORD", PayloadKind::Object, "AddressConnIdStringPayload"},
    {81, "EVT_SAVE_DEVICE_PASSWORD", PayloadKind::Object, "AddressConnIdStringPayload"},
    {82, "EVT_GET_PASSWORD", PayloadKind::Object, "GetPasswordPayload"},
    {83, "EVT_CUSTOM_EVENT", PayloadKind::Object, "AddressConnIdStringPayload"},
    {84, "EVT_RENAME_SERVER_BY_HOST_PORT", PayloadKind::Object, "RenameServerByHostnamePortEvent"},
    {85, "EVT_CLEAR_AUTO_USE", PayloadKind::Object, "ClearAutoUsePayload"},
    {86, "EVT_STOP_USING_ALL", PayloadKind::Object, "StringPayload"},
    {87, "EVT_STOP_USING_ALL_LOCAL", PayloadKind::None, ""},
    {88, "EVT_POWER_CYCLE_PORT", PayloadKind::Object, "QualifiedAddressPayload"},
    {89, "EVT_INSTALL_SERVICE_REQUEST", PayloadKind::None, ""},
    {90, "EVT_IPC_REQUEST", PayloadKind::Object, "IPCRequestPayload"},
    {91, "EVT_CREATE_PROTOCOL_HANDLER", PayloadKind::Int, ""},
    {92, "EVT_CONNECTION_LATENCY", PayloadKind::Object, "ConnectionLatencyStatisticPayload"},
    {93, "EVT_SKYLOOM_RENDEZVOUS_CONNECTION_AVAILABLE", PayloadKind::Object, "SkyloomRendezvousConnectionAvailablePayload"},
    {94, "EVT_TOGGLE_SKYLOOM", PayloadKind::Object, "ToggleSkyloomPayload"},
    {95, "EVT_REFRESH_MANUAL_SERVERS", PayloadKind::None, ""},
    {98, "EVT_SERVER_PROPERTIES_TOGGLE_SKYLOOM", PayloadKind::None, ""},
    {99, "EVT_HOT_KEYS_CHANGED", PayloadKind::None, ""},
    {100, "EVT_SHOW_MANAGE_IGNORES", PayloadKind::Object, "AddressConnIdStringPayload"},
    {101, "EVT_LIST_IGNORED_DEVICES", PayloadKind::Object, "AddressConnIdStringPayload"},
    {102, "EVT_LIST_IGNORED_DEVICES_ACK", PayloadKind::String, ""},
    {103, "EVT_UNIGNORE_DEVICE", PayloadKind::Object, "AddressConnIdStringPayload"},
    {104, "EVT_OS_SERIAL_DEVICE_ADDED", PayloadKind::Object, "OSDeviceAddedPayload"},
    {105, "EVT_OS_SERIAL_DEVICE_BOUND", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {106, "EVT_GET_BOUND_TIME", PayloadKind::Object, "AddressConnIdStringPayload"},
    {107, "EVT_GET_BOUND_TIME_ACK", PayloadKind::Object, "QuafliedAddressTimePayload"},
    {108, "EVT_BLOCK_NEW_CONNECTIONS", PayloadKind::None, ""},
    {109, "EVT_UNBLOCK_NEW_CONNECTIONS", PayloadKind::None, ""},
    {110, "EVT_CLAIM_PORT", PayloadKind::Object, "QualifiedAddressPayload"},
    {111, "EVT_RELEASE_PORT", PayloadKind::Object, "QualifiedAddressPayload"},
    {112, "EVT_OS_VIDEO_DEVICE_ADDED", PayloadKind::Object, "OSDeviceAddedPayload"},
    {113, "EVT_OS_VIDEO_DEVICE_BOUND", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {114, "EVT_OS_DEVICE_ADDED_114", PayloadKind::Object, "OSDeviceAddedPayload"},
    {115, "EVT_OS_DEVICE_BOUND_115", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {116, "EVT_DISPLAY_NICKNAME_CHANGE_DIALOG", PayloadKind::Object, "DisplayNicknameChangeDialogPayload"},
    {117, "EVT_OS_DEVICE_ADDED_117", PayloadKind::Object, "OSDeviceAddedPayload"},
    {118, "EVT_OS_DEVICE_BOUND_118", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {121, "EVT_SHOW_NOTIFICATION", PayloadKind::String, ""},
    {122, "EVT_DISMISS_NOTIFICATION", PayloadKind::None, ""},
    {123, "EVT_SET_DEVICE_BACKGROUND_COLOUR", PayloadKind::Object, "AddressConnIdStringPayload"},
    {124, "EVT_SET_DEVICE_FONT", PayloadKind::Object, "AddressConnIdStringPayload"},
    {125, "EVT_SET_DEVICE_STATUS_TEXT", PayloadKind::Object, "AddressConnIdStringPayload"},
    {126, "EVT_PORT_POWER_CONTROL_ACK", PayloadKind::Object, "PortPowerControlAckPayload"},
    {127, "EVT_TOGGLE_SHOW_HUBS", PayloadKind::Int, ""},
    {128, "EVT_OS_DEVICE_ADDED_128", PayloadKind::Object, "OSDeviceAddedPayload"},
    {129, "EVT_OS_DEVICE_BOUND_129", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {130, "EVT_SET_BACKGROUND_COLOUR_BY_VENDOR_CONTAINER", PayloadKind::Object, "SetTreeItemAddBackgroundColourByVendorContainerPayload"},
    {131, "EVT_OS_SOUND_DEVICE_ADDED", PayloadKind::Object, "OSDeviceAddedPayload"},
    {132, "EVT_OS_SOUND_DEVICE_BOUND", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {133, "EVT_REGISTER_DEVICE_MENU_HANDLER", PayloadKind::Callable, ""},
    {134, "EVT_UNREGISTER_DEVICE_MENU_HANDLER", PayloadKind::EventObject, ""},
    {135, "EVT_REGISTER_DEVICE_ACTIVATE_HANDLER", PayloadKind::Callable, ""},
    {136, "EVT_UNREGISTER_DEVICE_ACTIVATE_HANDLER", PayloadKind::EventObject, ""},
    {137, "EVT_REGISTER_DEVICE_EVENT_HANDLER", PayloadKind::Callable, ""},
    {138, "EVT_UNREGISTER_DEVICE_EVENT_HANDLER", PayloadKind::EventObject, ""},
    {139, "EVT_REGISTER_DEVICE_BOUND_FILTER", PayloadKind::Callable, ""},
    {140, "EVT_UNREGISTER_DEVICE_BOUND_FILTER", PayloadKind::EventObject, ""},
    {141, "EVT_EMULATE_DEVICE_DISCONNECT", PayloadKind::Object, "EmulateDeviceDisconnectPayload"},
    {142, "EVT_APPLICATION_QUERY", PayloadKind::EventObject, ""},
    {143, "EVT_APPLICATION_QUERY_REPLY", PayloadKind::EventObject, ""},
    {144, "EVT_SET_DEVICE_ICON", PayloadKind::Object, "AddressConnIdStringPayload"},
    {145, "EVT_GET_LAST_ACCESS", PayloadKind::Object, "QualifiedAddressPayload"},
    {146, "EVT_GET_LAST_ACCESS_ACK", PayloadKind::Object, "QuafliedAddressTimePayload"},
    {147, "EVT_AUTOPROBE_OFF", PayloadKind::Object, "QualifiedAddressPayload"},
    {148, "EVT_AUTOPROBE_ON", PayloadKind::Object, "QualifiedAddressPayload"},
    {149, "EVT_SET_RAISE_WINDOW", PayloadKind::EventObject, ""},
    {150, "EVT_RAISE_WINDOW", PayloadKind::None, ""},
    {151, "EVT_SHOW_SEARCHING_STATUS", PayloadKind::None, ""},
    {152, "EVT_GET_GADGETS", PayloadKind::Object, "QualifiedAddressPayload"},
    {153, "EVT_GET_GADGETS_ACK", PayloadKind::Object, "AvailableGadgetsPayload"},
    {154, "EVT_SEND_TO_GADGET", PayloadKind::Object, "SendToGadgetPayload"},
    {155, "EVT_PLACEHOLDER_155", PayloadKind::None, ""},
    {157, "EVT_KVM_SHOW_RESOLUTION_DIALOG", PayloadKind::Object, "QualifiedAddressPayload"},
    {158, "EVT_KVM_SAVE_SCREENSHOT", PayloadKind::Object, "QualifiedAddressPayload"},
    {159, "EVT_KVM_TAKE_SCREENSHOT", PayloadKind::Object, "KVMIPTakeScreenshotEventPayload"},
    {160, "EVT_KVM_SET_RESOLUTION", PayloadKind::Object, "KVMIPSetResolutionPayload"},
    {161, "EVT_KVM_UPDATE_STATUS", PayloadKind::Object, "QualifiedAddressPayload"},
    {162, "EVT_KVM_FIRMWARE_UPDATE_STATUS", PayloadKind::Object, "AddressConnIdStringPayload"},
    {163, "EVT_KVM_FIRMWARE_UPDATE_PROGRESS", PayloadKind::Object, "AddressConnIdStringPayload"},
    {164, "EVT_KVM_SET_MOUSE_MODE_1", PayloadKind::Object, "QualifiedAddressPayload"},
    {165, "EVT_KVM_SET_MOUSE_MODE_0", PayloadKind::Object, "QualifiedAddressPayload"},
    {166, "EVT_KVM_SEND_CTRL_ALT_DEL", PayloadKind::Object, "QualifiedAddressPayload"},
    {174, "EVT_KVM_TOGGLE_JIGGLE", PayloadKind::Object, "QualifiedAddressPayload"},
    {176, "EVT_KVM_CTRL_ALT_DEL_REQUEST", PayloadKind::None, ""},
    {177, "EVT_KVM_HUB_FLEX_CONNECT", PayloadKind::Object, "QualifiedAddressPayload"},
    {178, "EVT_KVM_HUB_FLEX_DISCONNECT", PayloadKind::Object, "QualifiedAddressPayload"},
    {179, "EVT_KVM_HUB_HFC_ON", PayloadKind::Object, "QualifiedAddressPayload"},
    {180, "EVT_KVM_HUB_HFC_OFF", PayloadKind::Object, "QualifiedAddressPayload"},
    {181, "EVT_KVM_HUB_BOOT_ROM", PayloadKind::Object, "QualifiedAddressPayload"},
    {182, "EVT_KVM_HUB_REBOOT", PayloadKind::Object, "QualifiedAddressPayload"},
    {183, "EVT_KVM_AUDIO_OFF", PayloadKind::Object, "QualifiedAddressPayload"},
    {184, "EVT_KVM_AUDIO_WHEN_ACTIVE", PayloadKind::Object, "QualifiedAddressPayload"},
    {185, "EVT_KVM_AUDIO_ALWAYS", PayloadKind::Object, "QualifiedAddressPayload"},
    {186, "EVT_KVM_RELATIVE_MOUSE_CAPTURED", PayloadKind::Object, "QualifiedAddressPayload"},
    {187, "EVT_KVM_RELATIVE_MOUSE_RELEASED", PayloadKind::Object, "QualifiedAddressPayload"},
    {190, "EVT_KVM_TOGGLE_ALWAYS_ON_TOP", PayloadKind::Object, "QualifiedAddressPayload"},
    {191, "EVT_KVM_DONGLE_STATE_191", PayloadKind::Object, "KVMIPDongleStatePayload"},
    {192, "EVT_KVM_DONGLE_REQUEST_192", PayloadKind::Object, "KVMIPDongleRequestPayload"},
    {193, "EVT_KVM_DONGLE_STATE_193", PayloadKind::Object, "KVMIPDongleStatePayload"},
    {194, "EVT_KVM_DONGLE_REQUEST_194", PayloadKind::Object, "KVMIPDongleRequestPayload"},
    {195, "EVT_KVM_DONGLE_FIRMWARE_UPDATE", PayloadKind::Object, "AddressConnIdStringPayload"},
    {196, "EVT_KVM_DONGLE_REQUEST_196", PayloadKind::Object, "KVMIPDongleRequestPayload"},
    {197, "EVT_KVM_DONGLE_REQUEST_197", PayloadKind::Object, "KVMIPDongleRequestPayload"},
    {198, "EVT_KVM_DONGLE_REQUEST_198", PayloadKind::Object, "KVMIPDongleRequestPayload"},
    {199, "EVT_KVM_EMULATOR_REQUEST_199", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {200, "EVT_KVM_EMULATOR_REQUEST_200", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {201, "EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED", PayloadKind::Object, "KVMIPEmulatorMouseModePayload"},
    {202, "EVT_KVM_EMULATOR_MOUSE_MODE", PayloadKind::Object, "KVMIPEmulatorMouseModePayload"},
    {203, "EVT_KVM_EMULATOR_SET_MOUSE_MODE", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {204, "EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {205, "EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {206, "EVT_KVM_EMULATOR_REQUEST_206", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {207, "EVT_KVM_EMULATOR_KEYBOARD_REPORT", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {208, "EVT_KVM_EMULATOR_REQUEST_208", PayloadKind::Object, "KVMIPEmulatorRequestPayload"},
    {209, "EVT_KVM_ATX_DONGLE_BOUND", PayloadKind::Object, "OsDeviceBoundEventPayload"},
    {210, "EVT_KVM_ATX_GPIO_REQUEST", PayloadKind::Object, "KVMIPATXGPIORequestPayload"},
    {211, "EVT_KVM_ATX_REQUEST_211", PayloadKind::Object, "KVMIPATXGPIORequestPayload"},
    {212, "EVT_KVM_ATX_LED_POWER_STATE", PayloadKind::Object, "KVMIPATXGPIOResponsePayload"},
    {213, "EVT_KVM_ATX_LED_HDD_STATE", PayloadKind::Object, "KVMIPATXGPIOResponsePayload"},
    {214, "EVT_KVM_ATX_LED_POWER_CHANGED", PayloadKind::Object, "KVMIPATXGPIOResponsePayload"},
    {215, "EVT_KVM_ATX_LED_HDD_CHANGED", PayloadKind::Object, "KVMIPATXGPIOResponsePayload"},
    {216, "EVT_KVM_ATX_PRESS_RESET", PayloadKind::Object, "QualifiedAddressPayload"},
    {217, "EVT_KVM_ATX_PRESS_POWER_SHORT", PayloadKind::Object, "QualifiedAddressPayload"},
    {218, "EVT_KVM_ATX_PRESS_POWER_LONG", PayloadKind::Object, "QualifiedAddressPayload"},
    {219, "EVT_KVM_ATX_QUERY", PayloadKind::None, ""},
    {220, "EVT_KVM_PLACEHOLDER_220", PayloadKind::None, ""},
    {221, "EVT_KVM_PLACEHOLDER_221", PayloadKind::None, ""},
    {222, "EVT_KVM_SHOW_STATISTICS", PayloadKind::Object, "QualifiedAddressPayload"},
    {223, "EVT_KVM_LOCK_ASPECT_RATIO_ON", PayloadKind::Object, "QualifiedAddressPayload"},
    {224, "EVT_KVM_LOCK_ASPECT_RATIO_OFF", PayloadKind::Object, "QualifiedAddressPayload"},
    {225, "EVT_KVM_VIEWER_225", PayloadKind::Object, "QualifiedAddressPayload"},
};
}

// The id values travel in the "EVT" command and payload XML: they, the names and the
// payload registered for each must stay exactly as published.
TEST(EventTable, HoldsEveryIdWithItsValueNameAndPayload)
{
    constexpr int kCount = sizeof(kExpectedEvents) / sizeof(kExpectedEvents[0]);
    // Checked at compile time, so a row added or lost in the list above stops the build until this
    // number is changed too.
    static_assert(kCount == 204, "the published table has 204 ids");
    // Equal counts, together with the lookup of each of the 204 distinct ids below, leave no room
    // for an extra id in the real table.
    ASSERT_EQ(eventInfoCount(), kCount);
    for (const ExpectedEvent& want : kExpectedEvents) {
        const EventInfo* info = findEventInfo(want.id);
        // An ASSERT and not an EXPECT, because the lines below read through the pointer. The first
        // missing id therefore ends the test.
        ASSERT_NE(info, nullptr) << want.name;
        EXPECT_STREQ(info->name, want.name) << want.id;
        // Guards against a lookup that returns some other row, for example a neighbour of an
        // unassigned number.
        EXPECT_EQ(info->id, want.id);
        // Compared as integers so that a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(info->kind), static_cast<int>(want.kind)) << want.name;
        // An empty string starts with its terminating zero, so the comparison is skipped.
        // EVT_CLOSE_CONNECTION is checked by kind alone, while EVT_APP_EXIT_REQUEST must also name
        // AppExitRequestPayload.
        if (*want.payloadClass) {
            EXPECT_STREQ(info->payloadClass, want.payloadClass) << want.name;
        }
    }
    // Unassigned numbers must give null and not the nearest row. The list has the gaps inside the
    // range, with the run from 167 to 173 represented by its two ends, and values just outside it:
    // 0, 226 and -1.
    for (int gap : {0, 9, 11, 19, 30, 68, 69, 96, 97, 119, 120, 156, 167, 173, 175, 188, 189, 226, -1})
        EXPECT_EQ(findEventInfo(gap), nullptr) << gap;
}
