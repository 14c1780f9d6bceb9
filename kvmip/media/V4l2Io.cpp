/*
 * Carries out the video node calls with plain system calls and turns their results into the few
 * values the capture layer tests. The object holds no state, so one shared instance serves all
 * callers.
 */
#include "kvmip/media/V4l2Io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
class SystemV4l2Io : public V4l2Io {
public:
    std::vector<std::string> videoNodes() override
    {
        std::vector<std::pair<long, std::string>> found;
        if (DIR* dir = ::opendir("/dev")) {
            while (dirent* e = ::readdir(dir)) {
                const char* name = e->d_name;
                // The name must be "video" plus a decimal number; "video" alone or "video0x" is
                // passed over.
                if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0')
                    continue;
                char* end = nullptr;
                const long n = std::strtol(name + 5, &end, 10);
                if (*end != '\0' || n < 0)
                    continue;
                found.emplace_back(n, std::string("/dev/") + name);
            }
            ::closedir(dir);
        }
        // Sorts by number, not text, so video2 comes before video10.
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found)
            out.push_back(std::move(f.second));
        return out;
    }

    int openNode(const std::string& path) override
    {
        // O_NONBLOCK makes dequeuing return EAGAIN instead of blocking the capture thread, and
        // O_NOFOLLOW refuses a path that ends in a symbolic link.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    }

    void closeNode(int fd) override { ::close(fd); }

    int control(int fd, unsigned long request, void* arg) override
    {
        int r;
        do {
            // Repeated when a signal interrupts it, so callers do not mistake that for a refusal.
            r = ::ioctl(fd, request, arg);
        } while (r == -1 && errno == EINTR);
        return r;
    }

    void* mapBuffer(int fd, size_t length, uint32_t offset) override
    {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
        return p == MAP_FAILED ? nullptr : p;
    }

    void unmapBuffer(void* address, size_t length) override { ::munmap(address, length); }

    int waitReadable(int fd, int timeoutMs) override
    {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        // An interrupted wait counts as a time-out, which sends the capture loop back to check its
        // stop flag.
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        if (r == 0)
            return 0;
        // Tested before the error bits, so a finished buffer is still fetched when both are
        // reported.
        if (p.revents & POLLIN)
            return 1;
        return -1;  // POLLERR / POLLHUP / POLLNVAL without data: the node is gone
    }
};
}

std::shared_ptr<V4l2Io> systemV4l2Io()
{
    static std::shared_ptr<V4l2Io> io = std::make_shared<SystemV4l2Io>();
    return io;
}
