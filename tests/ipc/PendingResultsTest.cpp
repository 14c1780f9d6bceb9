// Replies that wait for a server's result: which result completes which request, with
// which text, and the time-out.

#include <gtest/gtest.h>

#include "ipc/PendingResults.h"

namespace {
using Kind = PendingResults::Kind;
using Clock = PendingResults::Clock;

// One pending request as its sender sees it. The waiter is declared before the handle because the
// handle is initialised from it.
struct Waiting {
    ReplyWaiter waiter;
    ReplyHandle handle = waiter.handle();
    // The answer, or "<none>" when the request still waits.
    wxString answer()
    {
        wxString text;
        // A wait of zero only looks at the current state, so a test can check that nothing has
        // been answered without losing time.
        return waiter.wait(std::chrono::milliseconds(0), text) == ReplyWaiter::Result::Answered ? text : "<none>";
    }
};

// Far enough ahead that deadlines play no part in the tests about results.
const auto kLater = Clock::now() + std::chrono::hours(1);
}

TEST(PendingResults, DeviceRecordsCompleteUseAndStopUsing)
{
    PendingResults p;
    Waiting use, stop, other;
    // The address comes before the connection id, here as well as in deviceChanged and bindResult.
    p.add(Kind::Use, 2, 1, "", "OK", use.handle, kLater);
    p.add(Kind::StopUsing, 2, 1, "", "OK", stop.handle, kLater);
    p.add(Kind::Use, 3, 1, "", "OK", other.handle, kLater);

    p.deviceChanged(2, 1, true, false);  // bound, but by someone else
    EXPECT_EQ(use.answer(), "<none>");
    // The last two flags say that the device is bound and that it is bound by us. Both together
    // complete the use request, while the stop request goes on waiting because the device is still
    // held.
    p.deviceChanged(2, 1, true, true);
    EXPECT_EQ(use.answer(), "OK");
    EXPECT_EQ(stop.answer(), "<none>");
    // An unbound device completes the stop request. The request for address 3 never matched, so it
    // is the one entry left.
    p.deviceChanged(2, 1, false, false);
    EXPECT_EQ(stop.answer(), "OK");
    EXPECT_EQ(other.answer(), "<none>");
    EXPECT_EQ(p.size(), 1u);
}

TEST(PendingResults, BindResultsFailTheFirstWaiterOnly)
{
    struct Case {
        int result;
        const char* text;  // nullptr: nothing changes
    };
    // Results 0, 5, 6 and 7 leave the waiter pending, and a value outside the known texts, such as
    // -1, still fails it with the bare word.
    const Case cases[] = {
        {0, nullptr}, {1, "FAILED: Error"}, {2, "FAILED"}, {4, "FAILED: Unauthorized"}, {5, nullptr},
        {6, nullptr}, {7, nullptr}, {8, "FAILED: Already in use"}, {-1, "FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        PendingResults p;
        Waiting first, second;
        // Both requests are for the same device, so a single result must pick one: the request
        // added first fails, whatever its kind.
        p.add(Kind::StopUsing, 114, 3, "", "OK", first.handle, kLater);
        p.add(Kind::Use, 114, 3, "", "OK", second.handle, kLater);
        // Only the connection id differs. If it were ignored, even the rows that expect no change
        // would see a failure here.
        p.bindResult(114, 4, 1);  // another connection
        p.bindResult(114, 3, c.result);
        EXPECT_EQ(first.answer(), c.text ? wxString(c.text) : wxString("<none>"));
        EXPECT_EQ(second.answer(), "<none>");
    }
}

TEST(PendingResults, ReverseListsByExactSerialAndTimeOut)
{
    PendingResults p;
    Waiting abc, lower, late;
    auto now = Clock::now();
    p.add(Kind::ReverseList, 0, 0, "ABC", "", abc.handle, now + std::chrono::seconds(3));
    p.add(Kind::ReverseList, 0, 0, "abc", "", lower.handle, now + std::chrono::seconds(3));
    p.add(Kind::Use, 0, 0, "", "OK", late.handle, now + std::chrono::seconds(3));
    // Address 0 on connection 0 matches the numbers of all three entries, but only the use request
    // may take the result. It leaves the queue here, which is why a single entry remains after ABC
    // is answered.
    p.bindResult(0, 0, 1);  // a reverse list is no device request
    EXPECT_EQ(abc.answer(), "<none>");
    p.reverseClientsListed("ABC", "10.0.0.9:7573,host:1");
    EXPECT_EQ(abc.answer(), "10.0.0.9:7573,host:1");
    EXPECT_EQ(lower.answer(), "<none>");
    // The deadline is inclusive: 2999 ms leaves the request waiting, and exactly 3 seconds expires
    // it.
    p.expire(now + std::chrono::milliseconds(2999));
    EXPECT_EQ(p.size(), 1u);
    p.expire(now + std::chrono::seconds(3));
    EXPECT_EQ(lower.answer(), "FAILED: API Timeout 3 sec");
    EXPECT_TRUE(p.empty());
    // A success that comes after the time-out changes nothing.
    p.reverseClientsListed("abc", "x");
    EXPECT_EQ(lower.answer(), "FAILED: API Timeout 3 sec");
}
