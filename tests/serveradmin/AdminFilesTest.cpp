// The file helpers: access only to picked paths, the text of GetFileData, hex appending.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serveradmin/base/AdminFiles.h"
#include "tests/support/TempDir.h"

using namespace serveradmin;

namespace {
// Binary mode and the string's own size keep zero bytes and 0xff as they are. An existing file is
// replaced.
void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}
// The text "(missing)" tells a file that cannot be opened from an empty one, which gives "".
std::string readFile(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}
}

TEST(AdminFiles, OnlyPickedPaths)
{
    // A pick for opening grants reading but not writing, and a pick for saving the reverse. The
    // size may be asked for a path picked for saving as well.
    PickedFiles picked;
    picked.pickedForOpen("/tmp/fw.bin");
    picked.pickedForSave("/tmp/log.txt");
    EXPECT_TRUE(picked.mayRead("/tmp/fw.bin"));
    EXPECT_FALSE(picked.mayWrite("/tmp/fw.bin"));
    EXPECT_TRUE(picked.mayWrite("/tmp/log.txt"));
    EXPECT_FALSE(picked.mayRead("/tmp/log.txt"));
    EXPECT_TRUE(picked.mayStat("/tmp/log.txt"));
    EXPECT_FALSE(picked.mayRead("/etc/shadow"));
    // The path is compared as written. Another spelling that leads to the same place does not
    // match the picked one.
    EXPECT_FALSE(picked.mayRead("/tmp/../tmp/fw.bin"));
}

TEST(AdminFiles, FileDataTextAndProgress)
{
    TempDir dir;
    // The length 3 is needed because the literal starts with a zero byte; without it the string
    // would be empty.
    writeFile(dir.path("three"), std::string("\x00\x41\xff", 3));
    std::string text;
    std::vector<uint64_t> calls;
    auto progress = [&](uint64_t i, uint64_t) { calls.push_back(i); };
    ASSERT_TRUE(fileDataText(dir.path("three"), text, progress));
    // Each byte becomes two backslashes, an x and two hex digits. That is five characters, so
    // three bytes give 15.
    EXPECT_EQ(text, "\\\\x00\\\\x41\\\\xff");
    EXPECT_EQ(text.size(), 15u);
    EXPECT_EQ(calls, std::vector<uint64_t>{0});

    // The last byte has the index 2 * step, so one byte more than two full steps is just enough
    // for a third progress call.
    writeFile(dir.path("big"), std::string(2 * kFileDataProgressStep + 1, 'a'));
    calls.clear();
    ASSERT_TRUE(fileDataText(dir.path("big"), text, progress));
    EXPECT_EQ(calls, (std::vector<uint64_t>{0, kFileDataProgressStep, 2 * kFileDataProgressStep}));
    EXPECT_EQ(text.size(), 5 * (2 * kFileDataProgressStep + 1));

    writeFile(dir.path("empty"), "");
    calls.clear();
    ASSERT_TRUE(fileDataText(dir.path("empty"), text, progress));
    // The variable still holds the text of the big file, so this also shows that an empty file
    // clears it.
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fileDataText(dir.path("missing"), text, progress));
    EXPECT_FALSE(fileDataText(dir.root(), text, progress));
}

TEST(AdminFiles, AppendDeleteAndSize)
{
    TempDir dir;
    const std::string f = dir.path("out.bin");
    // No digits still create the file: it reads as "" and not as "(missing)".
    EXPECT_TRUE(appendHexToFile(f, ""));
    EXPECT_EQ(readFile(f), "");
    EXPECT_TRUE(appendHexToFile(f, "4142"));
    EXPECT_TRUE(appendHexToFile(f, "414"));  // the unpaired digit is ignored
    EXPECT_TRUE(appendHexToFile(f, "ff00"));
    // The three calls add AB, then A alone, then the bytes ff and 00, five in all. The explicit
    // length keeps the final zero byte in the comparison.
    EXPECT_EQ(readFile(f), std::string("ABA\xff\x00", 5));
    uint64_t size = 0;
    ASSERT_TRUE(regularFileSize(f, size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(deleteRegularFile(f));
    EXPECT_EQ(readFile(f), "(missing)");
    EXPECT_TRUE(deleteRegularFile(f));  // nothing there: done
    EXPECT_TRUE(deleteRegularFile(dir.root()));  // a directory is left alone
    EXPECT_FALSE(regularFileSize(dir.path("missing"), size));
    EXPECT_FALSE(appendHexToFile(dir.path("no/such/dir"), "41"));
    // Upper-case letters are not digits to old servers either: (4 << 4) | (0x41 - 87) in a byte.
    EXPECT_EQ(decodeAdminHex("4A"), "\xea");
}
