#pragma once
// Name resolution that a close can walk away from. getaddrinfo cannot be interrupted, and a
// resolver that does not answer holds it for many seconds: the lookup runs on a helper
// thread of its own, and the caller stops waiting as soon as `cancelled` is set. The
// helper owns nothing but the lookup's shared state, which the last of the two frees.

#include <netdb.h>

#include <atomic>
#include <memory>
#include <string>

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const
    {
        if (list)
            ::freeaddrinfo(list);
    }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo's result code (0 on success, the list in out), or kResolveCancelled.
constexpr int kResolveCancelled = 1000;
int resolveCancellable(const std::string& host, const std::string& service, const addrinfo& hints,
                       const std::atomic<bool>& cancelled, AddrInfoList& out);
// gai_strerror, with a text for kResolveCancelled.
const char* resolveErrorText(int code);
