/*
 * Runs getaddrinfo on a detached thread while the caller waits for its answer in short slices. The
 * two share one Lookup, whose mutex guards the result code and the list.
 */
#include "serverlink/Resolver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
// How often a waiting caller looks at its cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);

struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    AddrInfoList list;
};
}

int resolveCancellable(const std::string& host, const std::string& service, const addrinfo& hints,
                       const std::atomic<bool>& cancelled, AddrInfoList& out)
{
    if (cancelled)
        return kResolveCancelled;
    auto lookup = std::make_shared<Lookup>();
    try {
        // Everything is captured by value: after a cancel the caller returns, and its arguments
        // may be gone while getaddrinfo still runs.
        std::thread([lookup, host, service, hints] {
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            std::lock_guard<std::mutex> guard(lookup->lock);
            lookup->rc = rc;
            lookup->list.reset(list);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return EAI_SYSTEM;
    }
    std::unique_lock<std::mutex> guard(lookup->lock);
    while (!lookup->finished) {
        if (cancelled)
            return kResolveCancelled;  // the helper frees its list when it ends
        // Only the helper signals done, so the wait is cut into slices; a cancel is noticed within
        // about 50 ms.
        lookup->done.wait_for(guard, kCancelSlice);
    }
    out = std::move(lookup->list);
    return lookup->rc;
}

const char* resolveErrorText(int code)
{
    return code == kResolveCancelled ? "cancelled" : ::gai_strerror(code);
}
