#include <thread>
#include <vector>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
struct Recorder : wxEvtHandler {
    explicit Recorder(std::vector<int>* log, int tag, bool skip) : log(log), tag(tag), skip(skip) {}
    void handle(wxThreadEvent& e)
    {
        log->push_back(tag);
        if (skip)
            e.Skip();
    }
    std::vector<int>* log;
    int tag;
    bool skip;
};
}

using EventBusTest = WxLoopTest;

TEST_F(EventBusTest, LaterBoundHandlerRunsFirstAndSkipPassesOn)
{
    std::vector<int> order;
    Recorder first(&order, 1, false), second(&order, 2, true), third(&order, 3, false);
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &first, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &second, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &third, EVT_SHOW_MAIN_WINDOW);

    ASSERT_TRUE(postEvent(EVT_SHOW_MAIN_WINDOW));
    ASSERT_TRUE(pumpUntil([&] { return !order.empty(); }));
    EXPECT_EQ(order, std::vector<int>({3}));  // third does not skip: delivery ends there

    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &third, EVT_SHOW_MAIN_WINDOW);
    order.clear();
    postEvent(EVT_SHOW_MAIN_WINDOW);
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, std::vector<int>({2, 1}));

    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &second, EVT_SHOW_MAIN_WINDOW);
    wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, &first, EVT_SHOW_MAIN_WINDOW);
    order.clear();
    postEvent(EVT_SHOW_MAIN_WINDOW);
    pumpPending();
    EXPECT_TRUE(order.empty());  // dropped without error once nobody listens
}
