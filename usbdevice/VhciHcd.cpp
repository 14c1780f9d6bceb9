/*
 * Finds a free virtual port in the vhci_hcd status text, writes attach and detach texts to the
 * driver's sysfs files, and loads the driver's modules when it is absent. findFreeVhciPort drives
 * the search: it pulls status text through a VhciControl and hands it to the parser for the layout
 * in use. The layout flag picks the paths in SysfsVhciControl and, separately, the parser, so both
 * must be given the same value. Module loading goes through the function objects of a
 * ModuleLoaderEnv, and success is judged by the driver's sysfs directory appearing.
 */
#include "usbdevice/VhciHcd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "core/KernelPaths.h"

namespace {

// Splits a status text into the blank-separated fields of each line after the title line.
template <class Fn>
void forEachPortLine(const std::string& status, Fn fn)
{
    // The text up to the first newline is the column title, so a text without a newline has no
    // port lines at all.
    size_t pos = status.find('\n');
    if (pos == std::string::npos)
        return;
    ++pos;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string::npos)
            end = status.size();
        std::vector<std::string> fields;
        size_t i = pos;
        // The callbacks look no further than the third field, so the rest of a line is not split.
        // A blank line yields an empty vector, which is why the callbacks check the size before
        // indexing.
        while (i < end && fields.size() < 3) {
            while (i < end && (status[i] == ' ' || status[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < end && status[i] != ' ' && status[i] != '\t')
                ++i;
            // Trailing blanks end the scan with nothing collected, and must not count as an empty
            // field.
            if (i > start)
                fields.emplace_back(status, start, i - start);
        }
        // The callback returns false to end the walk and true to go on to the next line.
        if (!fn(fields))
            return;
        pos = end + 1;
    }
}

// Accepts a text only if strtol consumes all of it: "004" gives 4, "4x" is refused. A sign is
// accepted, so callers that need a port check for negatives themselves. out keeps its old value on
// failure.
bool parseNumber(const std::string& text, long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise look
    // like a failed conversion.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return false;
    out = v;
    return true;
}

std::string errText(int err)
{
    return std::strerror(err);
}

}  // namespace

bool parseKernelRelease(const std::string& release, KernelVersion& out)
{
    // Parsing into locals leaves out untouched on failure. "4.13.0-generic" gives 4 and 13;
    // whatever follows the second number is ignored.
    int major = 0, minor = 0;
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2)
        return false;
    out.major = major;
    out.minor = minor;
    return true;
}

bool readKernelVersion(KernelVersion& out)
{
    // With another kernel root the release file in that tree is tried first; if it is missing or
    // does not parse, uname decides.
    if (kernelRoot() != "/") {
        FILE* f = std::fopen(kernelPath("/proc/sys/kernel/osrelease").c_str(), "re");
        if (f) {
            char line[128] = {};
            bool ok = std::fgets(line, sizeof(line), f) != nullptr;
            std::fclose(f);
            if (ok && parseKernelRelease(line, out))
                return true;
        }
    }
    utsname name {};
    if (::uname(&name) != 0) {
        int err = errno;
        wxLogError("Error %d calling uname, %s", err, errText(err));
        return false;
    }
    // An unreadable release still counts as success and becomes 0.0, for which usesNewVhciLayout
    // is false, so callers get the old layout.
    if (!parseKernelRelease(name.release, out)) {
        out.major = 0;
        out.minor = 0;
    }
    return true;
}

int kernelSpeedFromCode(uint8_t speedCode)
{
    switch (speedCode) {
    case 0:
        return 1;  // low
    case 1:
        return 2;  // full
    case 2:
        return 3;  // high
    // Every code from 3 up becomes 5, the one value for which findFreeVhciPort looks at "ss"
    // lines.
    default:
        return kKernelSpeedSuper;
    }
}

std::string formatAttachText(unsigned port, int socketFd, unsigned deviceId, unsigned kernelSpeed)
{
    // The longest text is 10 + 11 + 10 + 10 characters plus three blanks, 44 in all, so it cannot
    // be cut with 32-bit integers.
    char text[64];
    std::snprintf(text, sizeof(text), "%u %d %u %u", port, socketFd, deviceId, kernelSpeed);
    return text;
}

// The fields are hub type, port and status, and status 4 marks a free port. With superSpeed false,
// "hs 0000 004" returns 0, while "ss 0008 004" is passed over. The first match wins.
int findFreePortInStatusNew(const std::string& status, bool superSpeed, bool& badPortField)
{
    badPortField = false;
    int found = -1;
    const char* wantedHub = superSpeed ? "ss" : "hs";
    forEachPortLine(status, [&](const std::vector<std::string>& f) {
        if (f.size() < 3)
            return true;
        long sta = 0;
        // The kernel prints the status zero-padded ("004"): compare numerically.
        if (!parseNumber(f[2], sta) || sta != 4 || f[0] != wantedHub)
            return true;
        long port = 0;
        // A free line of the right hub whose port is unusable ends the search of this text, and
        // the result stays -1.
        if (!parseNumber(f[1], port) || port < 0) {
            badPortField = true;
            return false;
        }
        found = int(port);
        return false;
    });
    return found;
}

// Here the port comes first and the status second, with no hub column, so the speed plays no part:
// "000 004" returns 0. A free line with an unusable port is skipped instead of ending the search.
int findFreePortInStatusOld(const std::string& status)
{
    int found = -1;
    forEachPortLine(status, [&](const std::vector<std::string>& f) {
        if (f.size() < 2)
            return true;
        long sta = 0, port = 0;
        if (!parseNumber(f[1], sta) || sta != 4)
            return true;
        if (!parseNumber(f[0], port) || port < 0)
            return true;
        found = int(port);
        return false;
    });
    return found;
}

SysfsVhciControl::SysfsVhciControl(bool layout) : newLayout(layout) {}

std::string SysfsVhciControl::statusPath(int n) const
{
    if (!newLayout)
        return kernelPath("/sys/devices/platform/vhci_hcd/status");
    // The first file has no number suffix; later ones are "status.1", "status.2" and so on.
    if (n == 0)
        return kernelPath("/sys/devices/platform/vhci_hcd.0/status");
    return kernelPath("/sys/devices/platform/vhci_hcd.0/status." + std::to_string(n));
}

std::string SysfsVhciControl::attachPath() const
{
    return kernelPath(std::string("/sys/devices/platform/vhci_hcd") + (newLayout ? ".0" : "") + "/attach");
}

std::string SysfsVhciControl::detachPath() const
{
    return kernelPath(std::string("/sys/devices/platform/vhci_hcd") + (newLayout ? ".0" : "") + "/detach");
}

int SysfsVhciControl::readStatus(int n, std::string& text, size_t maxBytes)
{
    text.clear();
    int fd = ::open(statusPath(n).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    text.resize(maxBytes);
    size_t got = 0;
    // One read may deliver only part of the text, so reading goes on until the limit, end of file
    // or an error.
    while (got < maxBytes) {
        ssize_t r = ::read(fd, &text[got], maxBytes - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    int err = errno;
    ::close(fd);
    // Cuts off the zero bytes that resize put behind the text actually read, so the parsers do not
    // see them.
    text.resize(got);
    return got == 0 ? (err ? err : EIO) : 0;
}

VhciControl::Result SysfsVhciControl::writeFile(const std::string& path, const std::string& text, int& err)
{
    // Without O_CREAT a missing file is reported as OpenFailed rather than being created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return Result::OpenFailed;
    }
    // The kernel takes the text in one write and refuses a bad one on that write.
    ssize_t r;
    // Only an interrupted write that took nothing is repeated. Sending the rest after a short
    // write would reach the kernel as a separate command.
    do
        r = ::write(fd, text.data(), text.size());
    while (r < 0 && errno == EINTR);
    err = r < 0 ? errno : 0;
    ::close(fd);
    // A short write leaves no error number, so EIO stands in and err is nonzero for every
    // WriteFailed.
    if (r != ssize_t(text.size())) {
        if (!err)
            err = EIO;
        return Result::WriteFailed;
    }
    return Result::Ok;
}

VhciControl::Result SysfsVhciControl::attach(const std::string& text, int& err)
{
    return writeFile(attachPath(), text, err);
}

VhciControl::Result SysfsVhciControl::detach(const std::string& text, int& err)
{
    return writeFile(detachPath(), text, err);
}

int findFreeVhciPort(VhciControl& control, bool newLayout, int kernelSpeed)
{
    constexpr size_t kStatusBytes = 2048;
    std::string text;
    // The old layout has a single status file, and kernelSpeed is not consulted for it.
    if (!newLayout) {
        int err = control.readStatus(0, text, kStatusBytes);
        // EIO: the file opened but gave nothing.
        if (err == EIO) {
            wxLogError("Error %lu reading free virtual port", (unsigned long)err);
            return -1;
        }
        if (err) {
            wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?", (unsigned long)err);
            return -1;
        }
        return findFreePortInStatusOld(text);
    }
    for (int n = 0;; ++n) {
        int err = control.readStatus(n, text, kStatusBytes);
        // The first missing number marks the end of the files: with "status" and "status.1"
        // present and full, the search stops at n = 2.
        if (err == ENOENT) {
            wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
            return -1;
        }
        if (err == EIO) {
            wxLogError("Error %lu determining free virtual port", (unsigned long)err);
            return -1;
        }
        if (err) {
            wxLogMessage("Error %lu reading vhci_hcd status", (unsigned long)err);
            return -1;
        }
        bool badPort = false;
        // Speed 5 searches "ss" ports and any other speed "hs" ports. A result of -1 moves the
        // loop on to the next status file.
        int port = findFreePortInStatusNew(text, kernelSpeed == kKernelSpeedSuper, badPort);
        if (port >= 0)
            return port;
    }
}

// --- module loading ---

ModuleLoaderEnv defaultModuleLoaderEnv()
{
    // workingDirectory and requireRootOwned keep the defaults from the struct.
    ModuleLoaderEnv env;
    env.runShell = [](const std::string& cmd) { return std::system(cmd.c_str()); };
    // glibc's headers declare no wrapper for init_module, hence the raw call; syscall returns -1
    // and sets errno, as loadModule expects.
    env.initModule = [](void* image, unsigned long size, const char* params) {
        return long(::syscall(SYS_init_module, image, size, params));
    };
    env.output = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };
    return env;
}

// Looks for the driver's directory rather than a module name. An unreadable drivers directory
// counts as absent.
bool vhciDriverPresent()
{
    std::string dir = kernelPath("/sys/bus/platform/drivers");
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (::fnmatch("vhci_hcd*", e->d_name, 0) != 0)
            continue;
        struct stat st {};
        // Symbolic links are not followed.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

namespace {

void report(const ModuleLoaderEnv& env, const std::string& text)
{
    // Calling an empty std::function would throw, so an environment without output still gets the
    // log entry.
    if (env.output)
        env.output(text);
    wxLogError("%s", text);
}

// The attribute lets the compiler check the arguments against the format; GCC takes it on a
// declaration but not on a function definition, hence the separate line.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Texts longer than 511 characters are cut. A %m in the format prints errno as it stands at
    // this call, so callers set errno just before.
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// A module file that a non-root user could have written or replaced would let that user
// run code in the kernel through a root client: both the file and its directory must be
// owned by root and closed to group and others.
bool trustedModuleFile(const std::string& path)
{
    struct stat st {};
    // lstat makes a symbolic link fail the regular-file test. Mask 022 covers the write bits of
    // group and others: mode 0644 passes, 0664 leaves 020 and is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return false;
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (dir.empty())
        dir = ".";
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022))
        return false;
    return true;
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

// init_module takes the image from memory, so the whole file is read first. A non-empty failure
// text marks any error on the way and is reported in one place, after the descriptor is closed.
bool loadModule(const std::string& path, const ModuleLoaderEnv& env)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string failure;
    int err = 0;
    std::vector<char> image;
    if (fd < 0) {
        err = errno;
        errno = err;
        failure = format("Failed to load driver %s, %d (%m)", path.c_str(), err);
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
            err = st.st_size == 0 ? EINVAL : errno;
            failure = format("Error, zero byte %s, its probably corrupt", path.c_str());
        } else {
            try {
                image.resize(size_t(st.st_size));
            } catch (const std::bad_alloc&) {
                // The failure text set below also keeps the read loop from starting on the empty
                // buffer.
                err = ENOMEM;
                failure = format("Failed to allocate memory to load driver %s", path.c_str());
            }
            size_t got = 0;
            while (failure.empty() && got < image.size()) {
                ssize_t r = ::read(fd, image.data() + got, image.size() - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    // End of file before the size given by fstat sets no errno; EIO is stored
                    // there so that %m and the number agree.
                    err = r < 0 ? errno : EIO;
                    errno = err;
                    failure = format("Failed to read entire driver %s, %d (%m)", path.c_str(), err);
                    break;
                }
                got += size_t(r);
            }
        }
        ::close(fd);
    }
    if (!failure.empty()) {
        report(env, failure);
        report(env, format("Cannot read '%s': %s", path.c_str(), std::strerror(err)));
        return false;
    }
    if (env.initModule(image.data(), image.size(), "") != 0) {
        // Saved at once, because the calls that build and report the message may change errno.
        int e = errno;
        long result = -1;
        const char* reason;
        // For init_module these numbers have meanings of their own: strerror would describe ENOENT
        // as a missing file, while here it means an unresolved symbol.
        switch (e) {
        case ENOEXEC:
            reason = "Invalid module format";
            break;
        case ENOENT:
            reason = "Unknown symbol in module";
            break;
        case ESRCH:
            reason = "Module has wrong symbol version";
            break;
        case EINVAL:
            reason = "Invalid parameters";
            break;
        default:
            reason = std::strerror(e);
        }
        report(env, format("init_module error inserting '%s': %ld %s. Your kernel probably was not compiled with "
                           "dynamic module loading functionality",
                           path.c_str(), result, reason));
        return false;
    }
    return true;
}

bool preloadClientDriverWith(const ModuleLoaderEnv& env)
{
    if (vhciDriverPresent())
        return true;
    // The command's exit status is ignored; the presence check that follows decides.
    if (env.runShell)
        env.runShell("modprobe vhci-hcd");
    if (vhciDriverPresent())
        return true;
    // Loads core before vhci, because vhci-hcd uses symbols that usbip-core exports. tried becomes
    // true only when both files exist and pass the ownership check, which tells the caller whether
    // loading was attempted.
    auto tryPair = [&](const std::string& core, const std::string& vhci, bool* tried) {
        *tried = false;
        if (!fileExists(core) || !fileExists(vhci))
            return false;
        if (env.requireRootOwned && (!trustedModuleFile(core) || !trustedModuleFile(vhci))) {
            wxLogError("Not loading %s and %s: they must belong to root and be writable by root only",
                       core.c_str(), vhci.c_str());
            return false;
        }
        *tried = true;
        if (!loadModule(core, env) || !loadModule(vhci, env))
            return false;
        return vhciDriverPresent();
    };
    bool tried = false;
    // An empty directory would turn the names below into paths at the filesystem root.
    std::string wd = env.workingDirectory.empty() ? "." : env.workingDirectory;
    bool ok = tryPair(wd + "/usbip-core.ko", wd + "/vhci-hcd.ko", &tried);
    // Once loading from the working directory was attempted, its result is final, even a failure.
    // Missing or refused files leave tried false and lead on to the Android path.
    if (tried)
        return ok;
    return tryPair("/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko", &tried);
}

bool preloadClientDriver()
{
    return preloadClientDriverWith(defaultModuleLoaderEnv());
}
