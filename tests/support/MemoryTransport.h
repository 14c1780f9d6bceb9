#pragma once
// A transport over memory for framing tests and the codec fuzzer: reads come from a byte
// string in chunks of at most `chunk` bytes (1 dribbles byte by byte), writes are appended
// to `written`.

#include <algorithm>
#include <cstring>
#include <string>

#include "serverlink/Transport.h"

class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(std::string input = {}, size_t chunk = 1 << 20)
        : Transport(nullptr, "memory", 0, false), in(std::move(input)), chunk(chunk) {}

    wxString getName() const override { return "MemoryTransport"; }
    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    int close() override { return 0; }
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastError() override { return 0; }
    int recv(void* buffer, size_t length) override
    {
        size_t total = 0;
        while (total < length) {
            int n = recvSome(static_cast<char*>(buffer) + total, length - total);
            if (n <= 0)
                return total ? int(total) : n;
            total += n;
        }
        return int(total);
    }
    int recvSome(void* buffer, size_t length) override
    {
        ++reads;
        size_t n = std::min({length, chunk, in.size() - pos});
        std::memcpy(buffer, in.data() + pos, n);
        pos += n;
        return int(n);
    }
    // One read of at most `chunk` bytes, spread over the buffers in order.
    ssize_t recvSomev(const iovec* parts, int count) override
    {
        ++reads;
        size_t n = std::min(chunk, in.size() - pos);
        size_t done = 0;
        for (int i = 0; i < count && done < n; ++i) {
            const size_t take = std::min(parts[i].iov_len, n - done);
            std::memcpy(parts[i].iov_base, in.data() + pos + done, take);
            done += take;
        }
        pos += done;
        return ssize_t(done);
    }
    int recvSSL(void*, size_t) override { return -1; }
    int send(const void* buffer, size_t length, bool) override
    {
        if (failSends)
            return -1;
        written.append(static_cast<const char*>(buffer), length);
        return int(length);
    }
    int sendSSL(const void*, size_t) override { return -1; }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

    std::string in;
    size_t pos = 0;
    size_t chunk;
    size_t reads = 0;
    std::string written;
    bool failSends = false;
};
