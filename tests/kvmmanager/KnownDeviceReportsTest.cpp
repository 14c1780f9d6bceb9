// The kept reports of one KVM kind: the latest report per device in first-seen order, the
// oldest dropped when full, forgetting, and the index agreeing with the list through a
// long mixed run checked against a plain list scan.

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kvmip/manager/KnownDeviceReports.h"
#include "tests/kvmmanager/KvmTestSupport.h"

namespace {
std::vector<uint32_t> addressesOf(const KnownDeviceReports& reports)
{
    std::vector<uint32_t> out;
    for (const DeviceEvent& e : reports)
        out.push_back(e.address);
    return out;
}
}

TEST(KnownDeviceReports, KeepsPlaceOnUpdateDropsTheOldestWhenFullAndForgets)
{
    KnownDeviceReports reports(3);
    for (uint32_t a : {1u, 2u, 3u})
        reports.remember(report(1, a, 1, 1, 10));
    // A new report of a kept device replaces it where it is.
    reports.remember(report(1, 2, 1, 3, 10, "NEW"));
    EXPECT_EQ(addressesOf(reports), (std::vector<uint32_t> {1, 2, 3}));
    ASSERT_TRUE(reports.find(1, 2));
    EXPECT_EQ(reports.find(1, 2)->state, 3);
    EXPECT_EQ(reports.find(1, 2)->deviceSerial, "NEW");
    // The same address on another server is another device.
    EXPECT_EQ(reports.find(2, 2), nullptr);

    // Full: a new device pushes the oldest out, and the dropped one is not found any more.
    reports.remember(report(2, 2, 1, 1, 10));
    EXPECT_EQ(addressesOf(reports), (std::vector<uint32_t> {2, 3, 2}));
    EXPECT_EQ(reports.find(1, 1), nullptr);
    EXPECT_EQ(reports.size(), 3u);

    reports.forget(1, 3);
    reports.forget(1, 99);
    EXPECT_EQ(addressesOf(reports), (std::vector<uint32_t> {2, 2}));
    EXPECT_EQ(reports.find(1, 3), nullptr);
    // Forgotten and seen again: it goes last.
    reports.remember(report(1, 3, 1, 1, 10));
    EXPECT_EQ(addressesOf(reports), (std::vector<uint32_t> {2, 2, 3}));
    EXPECT_EQ(reports.front().connectionId, 1);
}

TEST(KnownDeviceReports, AgreesWithAPlainScanThroughAFloodOfMixedRecords)
{
    constexpr size_t kCapacity = 64;
    KnownDeviceReports reports(kCapacity);
    std::vector<DeviceEvent> model;  // the straightforward list the index must behave like
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const auto conn = uint16_t(1 + random() % 3);
        const auto addr = uint32_t(random() % 100);
        auto same = [&](const DeviceEvent& e) { return e.connectionId == conn && e.address == addr; };
        if (random() % 4 == 0) {
            reports.forget(conn, addr);
            auto it = std::find_if(model.begin(), model.end(), same);
            if (it != model.end())
                model.erase(it);
        } else {
            DeviceEvent e = report(conn, addr, 1, uint8_t(1 + random() % 3), 10, wxString::Format("%d", i));
            reports.remember(e);
            auto it = std::find_if(model.begin(), model.end(), same);
            if (it != model.end()) {
                *it = e;
            } else {
                if (model.size() >= kCapacity)
                    model.erase(model.begin());
                model.push_back(e);
            }
        }
        ASSERT_EQ(reports.size(), model.size()) << "step " << i;
        const DeviceEvent* found = reports.find(conn, addr);
        auto it = std::find_if(model.begin(), model.end(), same);
        ASSERT_EQ(found != nullptr, it != model.end()) << "step " << i;
        if (found) {
            ASSERT_EQ(found->deviceSerial, it->deviceSerial) << "step " << i;
        }
    }
    ASSERT_EQ(reports.size(), model.size());
    auto kept = reports.begin();
    for (const DeviceEvent& e : model) {
        EXPECT_EQ(kept->connectionId, e.connectionId);
        EXPECT_EQ(kept->address, e.address);
        EXPECT_EQ(kept->deviceSerial, e.deviceSerial);
        ++kept;
    }
}
