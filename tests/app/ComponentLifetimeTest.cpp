// The client driver is read by connection threads while the main thread sets it: a driver
// whose start fails must never be seen (and then freed) under a reader.
#include <atomic>
#include <thread>

#include "core/Events.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
std::atomic<int> startsLeftToFail {0};

class FlakyDriver : public CountingClientDriver {
public:
    bool start() override { return startsLeftToFail.fetch_sub(1) <= 0; }
};
}

using ComponentLifetime = WxLoopTest;

TEST_F(ComponentLifetime, ReadersNeverSeeADriverThatFailedOrAFreedOne)
{
    LocalApplication::setComponents(AppComponents{
        nullptr,
        nullptr,
        [](LocalApplication&) -> std::unique_ptr<ClientDriver> { return std::make_unique<FlakyDriver>(); },
        [] { return true; },
        nullptr,
    });
    TestApplication app;
    app.setConnectionManager(std::make_unique<FakeConnectionManager>());
    startsLeftToFail = 50;
    std::atomic<bool> stop {false};
    std::atomic<long> seen {0};
    std::thread reader([&] {
        while (!stop) {
            // What a connection thread does with every transfer reply.
            if (ClientDriver* d = app.getClientDriver()) {
                d->attachedDeviceCount();
                ++seen;
            }
            if (ConnectionManagerBase* m = app.getConnectionManager())
                m->connectionCount();
        }
    });
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(app.ensureClientDriver(), nullptr);
    EXPECT_EQ(seen.load(), 0);
    ClientDriver* driver = app.ensureClientDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(app.getClientDriver(), driver);
    while (seen.load() == 0)
        std::this_thread::yield();
    stop = true;
    reader.join();
    app.releaseConnectionManager();
    LocalApplication::setComponents(AppComponents{});
}
