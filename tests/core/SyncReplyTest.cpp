#include <atomic>
#include <thread>
#include <vector>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/SyncReply.h"
#include "tests/support/WxTestEnvironment.h"

using namespace std::chrono_literals;

namespace {
// Answers EVT_IPC_REQUEST on the main thread with "re:" and the request text.
struct Answerer : wxEvtHandler {
    void handle(wxThreadEvent& e)
    {
        if (auto req = payloadOf<IPCRequestPayload>(e))
            req->reply.answer("re:" + req->request);
        ++handled;
    }
    int handled = 0;
};

// Runs body on a worker thread while the main thread pumps events, until it returns.
template <class F>
void runWhilePumping(F body)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 20s));
    worker.join();
}
}

using SyncReplyTest = WxLoopTest;

TEST_F(SyncReplyTest, WaiterGetsTheMainThreadsAnswer)
{
    Answerer answerer;
    wxTheApp->Bind(wxEVT_THREAD, &Answerer::handle, &answerer, EVT_IPC_REQUEST);
    ReplyWaiter::Result result{};
    wxString text;
    runWhilePumping([&] {
        ReplyWaiter waiter;
        ASSERT_TRUE(postEvent(EVT_IPC_REQUEST, IPCRequestPayload("IS SERVICE", waiter.handle(), false)));
        result = waiter.wait(5s, text);
    });
    wxTheApp->Unbind(wxEVT_THREAD, &Answerer::handle, &answerer, EVT_IPC_REQUEST);
    EXPECT_EQ(result, ReplyWaiter::Result::Answered);
    EXPECT_EQ(text, "re:IS SERVICE");
}

// Nobody handles the id any more (its owner unbound at shutdown): the event is deleted
// undelivered, its handle copy with it, and the waiter is released at once, long before
// its time-out.
TEST_F(SyncReplyTest, WaiterIsReleasedWhenTheEventIsDroppedUnanswered)
{
    ReplyWaiter::Result result{};
    std::chrono::steady_clock::duration took{};
    runWhilePumping([&] {
        ReplyWaiter waiter;
        ASSERT_TRUE(postEvent(EVT_IPC_REQUEST, IPCRequestPayload("EXIT", waiter.handle(), true)));
        auto start = std::chrono::steady_clock::now();
        wxString text;
        result = waiter.wait(30s, text);
        took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(result, ReplyWaiter::Result::Abandoned);
    EXPECT_LT(took, 10s);
}

// A handler that keeps the request but never answers: the waiter's bound holds, and an
// answer that comes after the time-out lands harmlessly in the shared state.
TEST_F(SyncReplyTest, WaitIsBoundedAndALateAnswerIsHarmless)
{
    ReplyHandle kept;
    {
        ReplyWaiter waiter;
        kept = waiter.handle();
        wxString text = "untouched";
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(waiter.wait(50ms, text), ReplyWaiter::Result::TimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        EXPECT_EQ(text, "untouched");
    }
    kept.answer("too late");  // the waiter is gone; nothing may be touched but the heap state
    EXPECT_TRUE(kept.valid());
}

TEST_F(SyncReplyTest, OnlyTheFirstAnswerCounts)
{
    ReplyWaiter waiter;
    ReplyHandle h = waiter.handle();
    ReplyHandle copy = h;
    h.answer("first");
    copy.answer("second");
    wxString text;
    EXPECT_EQ(waiter.wait(1s, text), ReplyWaiter::Result::Answered);
    EXPECT_EQ(text, "first");
    ReplyHandle none;
    none.answer("ignored");
    EXPECT_FALSE(none.valid());
}

// The answer must not be counted as abandoned just because the handle dies right after
// answering (the usual case: the handler answers, then the event is deleted).
TEST_F(SyncReplyTest, AnsweredThenDroppedStaysAnswered)
{
    ReplyWaiter waiter;
    {
        ReplyHandle h = waiter.handle();
        h.answer("done");
    }
    wxString text;
    EXPECT_EQ(waiter.wait(1s, text), ReplyWaiter::Result::Answered);
    EXPECT_EQ(text, "done");
}

// Many workers post and wait at once while the main thread answers; run under TSan.
TEST_F(SyncReplyTest, ConcurrentWaitersEachGetTheirOwnAnswer)
{
    Answerer answerer;
    wxTheApp->Bind(wxEVT_THREAD, &Answerer::handle, &answerer, EVT_IPC_REQUEST);
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> wrong{0}, finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ReplyWaiter waiter;
                wxString request = wxString::Format("%d-%d", t, i);
                postEvent(EVT_IPC_REQUEST, IPCRequestPayload(request, waiter.handle(), false));
                wxString text;
                if (waiter.wait(10s, text) != ReplyWaiter::Result::Answered || text != "re:" + request)
                    ++wrong;
            }
            ++finished;
        });
    }
    EXPECT_TRUE(pumpUntil([&] { return finished == kThreads; }, 60s));
    for (auto& w : workers)
        w.join();
    wxTheApp->Unbind(wxEVT_THREAD, &Answerer::handle, &answerer, EVT_IPC_REQUEST);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(answerer.handled, kThreads * kEach);
}

// An answer given as UTF-8 bytes reaches a waiter for bytes as it was given, and a waiter
// for text as the same text; an answer given as text stays text.
TEST_F(SyncReplyTest, AnswerKeepsTheFormItWasGivenIn)
{
    const std::string bytes = "<state>caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e</state>\n";
    {
        ReplyWaiter waiter;
        waiter.handle().answerUtf8(bytes);
        ReplyContent content;
        ASSERT_EQ(waiter.wait(0ms, content), ReplyWaiter::Result::Answered);
        EXPECT_TRUE(content.isUtf8);
        EXPECT_EQ(content.utf8, bytes);
        EXPECT_TRUE(content.text.empty());
    }
    {
        ReplyWaiter waiter;
        ReplyHandle handle = waiter.handle();
        handle.answerUtf8(bytes);
        handle.answer("late");
        wxString text;
        ASSERT_EQ(waiter.wait(0ms, text), ReplyWaiter::Result::Answered);
        EXPECT_EQ(text, wxString::FromUTF8(bytes.data(), bytes.size()));
    }
    {
        ReplyWaiter waiter;
        ReplyHandle handle = waiter.handle();
        handle.answer(wxString::FromUTF8("caf\xc3\xa9"));
        handle.answerUtf8("late");
        ReplyContent content;
        ASSERT_EQ(waiter.wait(0ms, content), ReplyWaiter::Result::Answered);
        EXPECT_FALSE(content.isUtf8);
        EXPECT_EQ(content.text, wxString::FromUTF8("caf\xc3\xa9"));
    }
}
