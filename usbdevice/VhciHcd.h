#pragma once
// The kernel's USB/IP virtual host controller as the client sees it: its status, attach and
// detach files in the layout of the running kernel, the free-port search, the attach text,
// and the loading of its modules.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The kernel release as "major.minor"; the vhci_hcd file layout changed with 4.13.
struct KernelVersion {
    int major = 0;
    int minor = 0;
    bool usesNewVhciLayout() const { return major > 4 || (major == 4 && minor > 12); }
};

// Reads the running kernel's release with uname; a fake kernel tree (QX_KERNEL_ROOT) may
// give its own release in "<root>/proc/sys/kernel/osrelease". False when uname fails.
bool readKernelVersion(KernelVersion& out);
// "%d.%d.%s" of a release text; false when it does not start with two numbers.
bool parseKernelRelease(const std::string& release, KernelVersion& out);

// Kernel speed value written to the attach file for the server's speed code.
int kernelSpeedFromCode(uint8_t speedCode);
inline constexpr int kKernelSpeedSuper = 5;

// "%u %d %u %u": port, socket descriptor, USB/IP device id, kernel speed.
std::string formatAttachText(unsigned port, int socketFd, unsigned deviceId, unsigned kernelSpeed);

// Port search inside one status file. Returns the port, -1 when no line qualifies, and
// sets badPortField when the first qualifying line's port field is not a number.
int findFreePortInStatusNew(const std::string& status, bool superSpeed, bool& badPortField);
int findFreePortInStatusOld(const std::string& status);

// The three files of the controller. The real one works on sysfs under the kernel root;
// tests put a fake controller in its place.
class VhciControl {
public:
    enum class Result { Ok, OpenFailed, WriteFailed };
    virtual ~VhciControl() = default;
    // Status file n (0 = "status", n >= 1 = "status.n" in the new layout; the old layout
    // has only n = 0). Returns 0 and at most maxBytes of text, or an error number
    // (ENOENT when the file does not exist).
    virtual int readStatus(int n, std::string& text, size_t maxBytes) = 0;
    // Writes the text to the attach or detach file; err holds the error number on failure.
    virtual Result attach(const std::string& text, int& err) = 0;
    virtual Result detach(const std::string& text, int& err) = 0;
};

class SysfsVhciControl : public VhciControl {
public:
    explicit SysfsVhciControl(bool newLayout);
    int readStatus(int n, std::string& text, size_t maxBytes) override;
    Result attach(const std::string& text, int& err) override;
    Result detach(const std::string& text, int& err) override;

    std::string statusPath(int n) const;
    std::string attachPath() const;
    std::string detachPath() const;

private:
    Result writeFile(const std::string& path, const std::string& text, int& err);
    bool newLayout;
};

// Searches the status files for a free port that suits the speed, logging as the user
// should see it; -1 when there is none or the files cannot be read.
int findFreeVhciPort(VhciControl& control, bool newLayout, int kernelSpeed);

// What module loading needs from its surroundings; tests replace the parts.
struct ModuleLoaderEnv {
    // Runs a command through the shell (system()).
    std::function<int(const std::string&)> runShell;
    // The init_module system call: 0 or -1 with errno set.
    std::function<long(void* image, unsigned long size, const char* params)> initModule;
    // Where texts for the user go (the application's response output).
    std::function<void(const std::string&)> output;
    // Directory searched for "usbip-core.ko" and "vhci-hcd.ko" before the Android path.
    std::string workingDirectory = ".";
    // Only module files that only root could have put there are loaded.
    bool requireRootOwned = true;
};
ModuleLoaderEnv defaultModuleLoaderEnv();

// True when a "vhci_hcd*" driver directory exists under the platform drivers.
bool vhciDriverPresent();
// Loads one module image with init_module; false (texts written) on any failure.
bool loadModule(const std::string& path, const ModuleLoaderEnv& env);
// Makes sure vhci_hcd is loaded: modprobe, then module files beside the program or on
// Android's system path. True when the driver is present afterwards.
bool preloadClientDriverWith(const ModuleLoaderEnv& env);
bool preloadClientDriver();
