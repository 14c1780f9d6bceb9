/*
 * Checks the client's side of the vhci_hcd driver: choosing a port, writing the attach text,
 * loading the kernel modules, and the request header. The text tests hand strings or bytes
 * straight to the parsing functions. The search test uses a fake controller with ports that can be
 * occupied, and the kernel tests put small files under a fake root, so that no real driver is
 * touched. Module loading gets its shell, init call and output as lambdas that record what was
 * asked for.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/FakeKernelRoot.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WxTestEnvironment.h"
#include "tests/support/usb/FakeVhci.h"
#include "usbdevice/AttachedDevice.h"
#include "usbdevice/UsbipProtocol.h"
#include "usbdevice/VhciHcd.h"

namespace {

// Builds a status file in the newer layout: the heading first, then each port on a line of its
// own, ended by a newline.
std::string statusText(const std::vector<std::string>& lines)
{
    std::string s = "hub port sta spd dev      sockfd local_busid\n";
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// The columns after the state of a free port: speed, device, socket and bus id. The state itself,
// 004 for free, stays in each test's line.
const char* kFreeTail = "000 00000000 000000 0-0";

}  // namespace

TEST(VhciText, AttachTextAndSpeeds)
{
    // Port 9, descriptor 23, device id 4, high speed (code 2 -> kernel 3).
    EXPECT_EQ(formatAttachText(9, 23, 4, unsigned(kernelSpeedFromCode(2))), "9 23 4 3");
    // Codes 3 and 7 both give kernel speed 5, so a code above the known ones is taken as super
    // speed too.
    const std::pair<int, int> speeds[] = {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {7, 5}};
    for (auto [code, kernel] : speeds)
        EXPECT_EQ(kernelSpeedFromCode(uint8_t(code)), kernel) << "code " << code;
}

TEST(VhciText, KernelLayoutByRelease)
{
    // The layout changes at 4.13. 4.9 must sort below it as a number, though "9" is above "13" as
    // text, and 6.1 is new although its minor number is below 13.
    const std::tuple<const char*, bool> cases[] = {
        {"4.9.0-amd64", false}, {"4.12.14", false}, {"4.13.0", true}, {"5.4.0-42-generic", true}, {"6.1.0", true}};
    for (auto [release, isNew] : cases) {
        KernelVersion v;
        ASSERT_TRUE(parseKernelRelease(release, v)) << release;
        EXPECT_EQ(v.usesNewVhciLayout(), isNew) << release;
    }
}

TEST(VhciText, FreePortSearchInOneStatusFile)
{
    // Port 0 is taken (state 006), ports 1 and 8 are free (state 004), so each speed has exactly
    // one right answer.
    std::string status = statusText({
        "hs  0000 006 003 00040002 000023 1-1",
        "hs  0001 004 " + std::string(kFreeTail),
        "ss  0008 004 " + std::string(kFreeTail),
    });
    bool bad = false;
    // A high-speed device takes the free "hs" port, a super-speed one the "ss" port, even
    // when the other kind comes first.
    EXPECT_EQ(findFreePortInStatusNew(status, false, bad), 1);
    EXPECT_EQ(findFreePortInStatusNew(status, true, bad), 8);
    std::string ssFirst = statusText({"ss  0008 004 " + std::string(kFreeTail), "hs  0001 004 " + std::string(kFreeTail)});
    EXPECT_EQ(findFreePortInStatusNew(ssFirst, false, bad), 1);
    std::string none = statusText({"hs  0000 006 003 00040002 000023 1-1"});
    EXPECT_EQ(findFreePortInStatusNew(none, false, bad), -1);
    // The old layout has no hub column, so the search takes no speed; the state is the second
    // column here, and port 1 is the first with 004.
    std::string oldLayout = "prt sta spd bus dev socket           local_busid\n"
                            "000 006 003 000 00000000 0000000000000000 1-1\n"
                            "001 004 000 000 00000000 0000000000000000 0-0\n";
    EXPECT_EQ(findFreePortInStatusOld(oldLayout), 1);
}

TEST(VhciText, EndpointWalkStopsAtZeroLengthDescriptor)
{
    // The device descriptor's 18 bytes are skipped by the walk, so zeros will do.
    std::vector<uint8_t> block(18, 0);
    std::vector<uint8_t> cfg = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0,
                                0, 5, 0x81, 2, 0, 2, 0,  // zero-length descriptor before the endpoint
                                7, 5, 0x81, 2, 0, 2, 0};
    // The low byte of wTotalLength: 9 for the configuration, 9 for the interface and twice 7 for
    // the endpoints, 32 in all.
    cfg[2] = uint8_t(cfg.size());
    block.insert(block.end(), cfg.begin(), cfg.end());
    // The walk reaches the zero length at offset 18 of the configuration and gives up, although a
    // good descriptor for 0x81 follows it.
    EXPECT_EQ(endpointTypeFromDescriptors(block.data(), block.size(), 1, 0x81), EP_NONE);
    // With its length put right, the same descriptor is read: type 5, address 0x81, attributes 2,
    // which is bulk.
    cfg[18] = 7;
    // The block holds its own copy of the configuration, so the changed byte has to be copied in
    // again.
    std::copy(cfg.begin(), cfg.end(), block.begin() + 18);
    EXPECT_EQ(endpointTypeFromDescriptors(block.data(), block.size(), 1, 0x81), EP_BULK);
    // Configuration value 2 does not match, and stepping over the 32 bytes lands on the end of the
    // block.
    EXPECT_EQ(endpointTypeFromDescriptors(block.data(), block.size(), 2, 0x81), EP_NONE);
}

using VhciSearchTest = WxLoopTest;

TEST_F(VhciSearchTest, SecondStatusFileAndNoFreePortMessage)
{
    LogCapture log;
    FakeVhci vhci(3, 8);
    for (int p = 0; p < 8; ++p)
        vhci.occupy(p);  // every "hs" port of the first controller
    // Port 8 is free but belongs to the "ss" ports, so the search for speed 3 passes it by and
    // goes on to the next status file.
    EXPECT_EQ(findFreeVhciPort(vhci, true, 3), 16);  // first "hs" port of status.1
    EXPECT_EQ(findFreeVhciPort(vhci, true, 5), 8);
    for (int p = 16; p < 24; ++p)
        vhci.occupy(p);
    for (int p = 32; p < 40; ++p)
        vhci.occupy(p);
    // The "hs" ports of all three controllers are now taken; the free "ss" ports must not be
    // handed to a high-speed device.
    EXPECT_EQ(findFreeVhciPort(vhci, true, 3), -1);
    EXPECT_TRUE(log.contains("There are no more free vhci_hcd ports, this device cant be attached!"));
}

class KernelRootTest : public WxLoopTest {
protected:
    void write(const std::string& rel, const std::string& text) { kernel.write(rel, text); }
    std::string read(const std::string& rel) { return kernel.read(rel); }
    FakeKernelRoot kernel;
    // Must be declared after kernel: members are initialised in order of declaration, and this one
    // refers into it.
    const std::string& root = kernel.root();
};

TEST_F(KernelRootTest, LayoutChoosesFilesByKernelVersion)
{
    write("/sys/devices/platform/vhci_hcd/status",
          "prt sta spd bus dev socket           local_busid\n000 004 000 000 00000000 0000000000000000 0-0\n");
    write("/sys/devices/platform/vhci_hcd/attach", "");
    write("/sys/devices/platform/vhci_hcd.0/status", statusText({"hs  0000 004 " + std::string(kFreeTail)}));
    write("/sys/devices/platform/vhci_hcd.0/attach", "");

    // The argument picks the new layout. Both sets of files exist at once, so a wrong path would
    // show up as a write to the other attach file.
    SysfsVhciControl old(false), now(true);
    EXPECT_EQ(old.statusPath(0), root + "/sys/devices/platform/vhci_hcd/status");
    EXPECT_EQ(now.statusPath(0), root + "/sys/devices/platform/vhci_hcd.0/status");
    // Later status files carry their index as a suffix, while index 0 has none.
    EXPECT_EQ(now.statusPath(2), root + "/sys/devices/platform/vhci_hcd.0/status.2");
    EXPECT_EQ(findFreeVhciPort(old, false, 3), 0);
    EXPECT_EQ(findFreeVhciPort(now, true, 3), 0);
    int err = 0;
    EXPECT_EQ(old.attach("0 5 4 3", err), VhciControl::Result::Ok);
    EXPECT_EQ(read("/sys/devices/platform/vhci_hcd/attach"), "0 5 4 3");
    EXPECT_EQ(now.attach("0 6 4 3", err), VhciControl::Result::Ok);
    EXPECT_EQ(read("/sys/devices/platform/vhci_hcd.0/attach"), "0 6 4 3");
    // No detach file was written, so the open fails, and the cause comes back through err.
    EXPECT_EQ(now.detach("7", err), VhciControl::Result::OpenFailed);
    EXPECT_EQ(err, ENOENT);

    write("/proc/sys/kernel/osrelease", "4.12.0-test\n");
    KernelVersion v;
    ASSERT_TRUE(readKernelVersion(v));
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 12);
}

TEST_F(KernelRootTest, ZeroByteModuleIsRefused)
{
    LogCapture log;
    std::vector<std::string> out;
    std::vector<std::string> shell;
    int inits = 0;
    ModuleLoaderEnv env;
    // The command reports success, yet the driver directory is still absent, so the loader has to
    // go on to the .ko files.
    env.runShell = [&](const std::string& c) {
        shell.push_back(c);
        return 0;
    };
    env.initModule = [&](void*, unsigned long, const char*) {
        ++inits;
        return 0L;
    };
    env.output = [&](const std::string& t) { out.push_back(t); };
    env.workingDirectory = root + "/mods";
    // The files belong to whoever runs the tests; with the ownership rule on they would be refused
    // before their size mattered.
    env.requireRootOwned = false;
    write("/mods/usbip-core.ko", "x");
    write("/mods/vhci-hcd.ko", "");

    EXPECT_FALSE(preloadClientDriverWith(env));
    EXPECT_EQ(shell, std::vector<std::string>({"modprobe vhci-hcd"}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "Error, zero byte " + root + "/mods/vhci-hcd.ko, its probably corrupt");
    // rfind from position 0 tests for a prefix, which leaves the wording of the system error open.
    EXPECT_EQ(out[1].rfind("Cannot read '" + root + "/mods/vhci-hcd.ko': ", 0), 0u) << out[1];
    EXPECT_EQ(inits, 1);  // usbip-core went in, vhci-hcd could not
    EXPECT_TRUE(log.contains("its probably corrupt"));

    // Present once the platform driver directory exists.
    write("/sys/bus/platform/drivers/vhci_hcd/.keep", "");
    EXPECT_TRUE(preloadClientDriverWith(env));
}

TEST_F(KernelRootTest, ModulesWritableByOthersAreNotLoaded)
{
    LogCapture log;
    int inits = 0;
    ModuleLoaderEnv env;
    env.runShell = [](const std::string&) { return 0; };
    env.initModule = [&](void*, unsigned long, const char*) {
        ++inits;
        return 0L;
    };
    env.output = [](const std::string&) {};
    env.workingDirectory = root + "/mods";
    write("/mods/usbip-core.ko", "x");
    write("/mods/vhci-hcd.ko", "y");
    ::chmod((root + "/mods").c_str(), 0777);
    // The ownership rule stays at its default here. A directory open to everyone lets anyone
    // replace a module in it, so neither file may reach initModule.
    EXPECT_FALSE(preloadClientDriverWith(env));
    EXPECT_EQ(inits, 0);
    EXPECT_TRUE(log.contains("must belong to root"));
}

TEST(UsbipCodec, HeaderRoundTripsBigEndian)
{
    usbip::Request r;
    r.command = usbip::CMD_SUBMIT;
    r.seqnum = 0x01020304;
    r.devid = 4;
    r.direction = 1;
    r.ep = 2;
    r.transferBufferLength = 512;
    r.setup[0] = 0x80;
    uint8_t raw[usbip::kRecordSize];
    usbip::encodeRequest(r, raw);
    // The sequence number fills bytes 4 to 7, highest byte first: 01 02 03 04.
    EXPECT_EQ(raw[4], 0x01);
    EXPECT_EQ(raw[7], 0x04);
    // The length fills bytes 24 to 27; 512 is 0x00000200, so byte 26 holds 2 and byte 27 holds 0.
    EXPECT_EQ(raw[27], 0x00);
    EXPECT_EQ(raw[26], 0x02);
    EXPECT_EQ(raw[40], 0x80);
    auto back = usbip::decodeRequest(raw);
    EXPECT_EQ(back.seqnum, r.seqnum);
    // Direction 1 means in, which sets the top bit: endpoint 2 becomes 0x82.
    EXPECT_EQ(back.endpointAddress(), 0x82);
}
