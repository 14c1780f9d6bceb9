// Taking a request out reuses the caller's record: nothing of an earlier request may stay
// in it, isochronous packets above all.

#include <gtest/gtest.h>

#include "usbdevice/PendingTable.h"

namespace {

TEST(PendingTable, TakeLeavesOnlyTheTakenRequestInTheReusedRecord)
{
    PendingTable table;
    PendingUrb& iso = table.insert(7);
    iso.header.seqnum = 7;
    iso.requestType = 3;
    iso.iso.resize(4);
    iso.iso[2].length = 99;
    PendingUrb& bulk = table.insert(8);
    bulk.header.seqnum = 8;
    bulk.requestType = 1;
    bulk.iso.clear();

    PendingUrb out;
    ASSERT_TRUE(table.take(7, out));
    EXPECT_EQ(out.header.seqnum, 7u);
    EXPECT_EQ(out.requestType, 3);
    ASSERT_EQ(out.iso.size(), 4u);
    EXPECT_EQ(out.iso[2].length, 99u);

    // The bulk request after it: the packets of the one before are gone.
    ASSERT_TRUE(table.take(8, out));
    EXPECT_EQ(out.header.seqnum, 8u);
    EXPECT_EQ(out.requestType, 1);
    EXPECT_TRUE(out.iso.empty());
    EXPECT_FALSE(table.take(8, out));
    EXPECT_EQ(table.size(), 0u);

    // A record taken again from a reused slot carries its own packets only.
    PendingUrb& again = table.insert(7);
    again.header.seqnum = 70;
    again.requestType = 3;
    again.iso.resize(1);
    again.iso[0].length = 5;
    ASSERT_TRUE(table.take(7, out));
    EXPECT_EQ(out.header.seqnum, 70u);
    ASSERT_EQ(out.iso.size(), 1u);
    EXPECT_EQ(out.iso[0].length, 5u);
}

}  // namespace
