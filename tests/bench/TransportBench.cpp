// Messages through Transport::sendMsg / readMsg over loopback TCP, next to a raw baseline
// that moves the same framed bytes through plain sockets without our code.
//
//   build/tests/qx_transport_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "serverlink/TLSTransport.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/TlsServerPeer.h"

namespace {

// A whole message of size bytes: header, then USB-like text or random bytes.
std::string sampleMessage(uint32_t size, bool compressible)
{
    std::string m(size, '\0');
    m[0] = 18;  // a bulk request (no fixed part: 33 bytes is a whole message)
    // The size must be at least 33, since this unsigned subtraction would wrap below that. 33
    // gives a payload of 0, and 4096 gives 4063.
    const uint32_t payload = size - 33;
    std::memcpy(&m[29], &payload, 4);
    // Seeding with the size makes the bytes repeatable, so the raw, plain and TLS rows of one size
    // carry the same random data.
    std::mt19937 rng(size);
    // The text has 24 characters and repeats to the end; as i starts at 33, the payload begins at
    // index 9, with "data".
    for (uint32_t i = 33; i < size; ++i)
        m[i] = compressible ? "usb bulk data 0123456789"[i % 24] : static_cast<char>(rng());
    return m;
}

// Fills buf with exactly n bytes, or returns false when the peer closes or recv fails. The loop is
// needed even with MSG_WAITALL, as a signal can still cut a call short.
bool readExact(int fd, char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, MSG_WAITALL);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

// This thread sends through tx while a second one takes the messages from rx and counts them. The
// two share only the atomic counters, and the sender compares them after the timed loop to know
// when all has arrived.
void BM_Transport(benchmark::State& state)
{
    wxLogNull quiet;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const bool compressible = state.range(1) != 0;
    const std::string sample = sampleMessage(size, compressible);
    auto [a, b] = loopbackTcpPair(true);
    TCPTransport tx(a, nullptr, "bench", 0, false);
    tx.setCompressionLimit(static_cast<int32_t>(state.range(2)));
    TCPTransport rx(b, nullptr, "bench", 0, false);
    std::atomic<int64_t> received {0};
    std::atomic<bool> bad {false};
    std::thread reader([&] {
        for (;;) {
            Message m = rx.readMsg();
            // An empty message is how the reader learns that the transport is closed, and its only
            // way out of the loop.
            if (!m)
                break;
            // A wrong size is only flagged here and reported after the join, because the benchmark
            // state belongs to the sending thread.
            if (m.size() != size)
                bad = true;
            ++received;
        }
    });
    int64_t sent = 0;
    // Messages are made ahead in small batches, outside the timing: making them (the
    // producer reads its data straight into the block) is not the framing's cost, and a
    // small batch stays in the cache like the baseline's one buffer.
    std::vector<Message> ready;
    size_t next = 0;
    for (auto _ : state) {
        // Both are 0 at the start, so the first iteration fills the batch too; after that it is
        // refilled every 64 sends.
        if (next == ready.size()) {
            state.PauseTiming();
            ready.clear();
            for (int i = 0; i < 64; ++i) {
                ready.push_back(Message::createUninitialized(size));
                std::memcpy(ready.back().data(), sample.data(), size);
            }
            next = 0;
            state.ResumeTiming();
        }
        if (!tx.sendMsg(ready[next++], false)) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
    }
    // Timing has already ended here. Closing before the reader has caught up could cut off
    // messages still in the socket; the check of bad ends the wait early once a size was wrong.
    while (received.load() < sent && !bad)
        std::this_thread::yield();
    // Closing comes before the join, as the reader may be blocked in readMsg and would otherwise
    // keep join waiting.
    tx.close();
    rx.close();
    reader.join();
    if (bad)
        state.SkipWithError("wrong message size");
    state.SetItemsProcessed(sent);
    // Counts message bytes without the 8-byte prefix, as the baseline does, so that the two rates
    // compare directly.
    state.SetBytesProcessed(sent * int64_t(size));
}

void BM_RawBaseline(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const bool compressible = state.range(1) != 0;
    // The frame is built once and sent again in each iteration: a zero word, the message size,
    // then the message. For 4096 bytes that makes 4104 on the wire.
    std::string frame(8, '\0');
    const uint32_t sizes[2] = {0, size};
    std::memcpy(&frame[0], sizes, 8);
    frame += sampleMessage(size, compressible);
    auto [a, b] = loopbackTcpPair(true);
    std::atomic<int64_t> received {0};
    // The copy fd = b is there because a lambda cannot portably capture a structured binding
    // before C++20.
    std::thread reader([&, fd = b] {
        std::vector<char> buf(size);
        for (;;) {
            uint32_t prefix[2];
            // The second prefix word gives the body length. It fits buf because each frame sent
            // here carries the same size.
            if (!readExact(fd, reinterpret_cast<char*>(prefix), 8) || !readExact(fd, buf.data(), prefix[1]))
                break;
            ++received;
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        size_t off = 0;
        while (off < frame.size()) {
            // send may take only part of the frame, so off moves on by what was accepted.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process.
            ssize_t n = ::send(a, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += n;
        }
        ++sent;
    }
    while (received.load() < sent)
        std::this_thread::yield();
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    // The shutdowns above wake a reader blocked in recv; the descriptors are closed only after the
    // join, so their numbers cannot be reused while that thread still reads.
    reader.join();
    ::close(a);
    ::close(b);
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * int64_t(size));
}

// The client's TLS transport sending to an mbed TLS server peer that decrypts and counts
// every byte (frames are raw: compression off, as the plain row it is compared with).
void BM_TransportTLS(benchmark::State& state)
{
    wxLogNull quiet;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::string sample = sampleMessage(size, false);
    MemorySettingsApplication app;
    app.set("/General/SSLCAFile", testCertificateDir() + "/ca.pem");
    auto [a, b] = loopbackTcpPair(true);
    TLSTransport tx(a, &app, "bench", 0);
    tx.setCompressionLimit(-1);
    TlsServerPeer server(b, testCertificateDir());
    // Each side of a handshake waits for the other's messages, so the server needs its own thread
    // while connect runs on this one.
    std::thread handshake([&] { server.handshake(); });
    const wxString error = tx.connect();
    handshake.join();
    // An empty string means success. Returning here is possible because the handshake thread is
    // joined and the reader has not started yet.
    if (!error.empty()) {
        state.SkipWithError(error.utf8_str());
        return;
    }
    std::atomic<int64_t> receivedBytes {0};
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        int n;
        while ((n = server.read(buffer.data(), buffer.size())) > 0)
            receivedBytes += n;
    });
    int64_t sent = 0;
    std::vector<Message> ready;
    size_t next = 0;
    for (auto _ : state) {
        if (next == ready.size()) {
            state.PauseTiming();
            ready.clear();
            for (int i = 0; i < 64; ++i) {
                ready.push_back(Message::createUninitialized(size));
                std::memcpy(ready.back().data(), sample.data(), size);
            }
            next = 0;
            state.ResumeTiming();
        }
        if (!tx.sendMsg(ready[next++], false)) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
    }
    // The peer counts plain bytes, not messages, so the 8-byte prefix of each frame belongs in the
    // target: 10 messages of 4096 bytes are complete at 41040.
    while (receivedBytes.load() < sent * int64_t(size + 8))
        std::this_thread::yield();
    // Read before the connection is closed and its TLS state freed.
    state.SetLabel(tx.getCipherSuite().utf8_string());
    // The close ends the peer's read loop, so the join can finish; freeSSL comes last.
    tx.close();
    reader.join();
    tx.freeSSL();
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * int64_t(size));
}

// Full TLS set-ups (certificates loaded, handshake, close) on fresh loopback connections.
void BM_TLSHandshake(benchmark::State& state)
{
    wxLogNull quiet;
    MemorySettingsApplication app;
    app.set("/General/SSLCAFile", testCertificateDir() + "/ca.pem");
    // Everything in the body is timed, including the socket pair and the start and join of the
    // peer's thread, so the result is the cost of a whole set-up rather than of the cryptography
    // alone.
    for (auto _ : state) {
        auto [a, b] = loopbackTcpPair(true);
        TLSTransport tx(a, &app, "bench", 0);
        TlsServerPeer server(b, testCertificateDir());
        std::thread peer([&] { server.handshake(); });
        const wxString error = tx.connect();
        peer.join();
        if (!error.empty()) {
            state.SkipWithError(error.utf8_str());
            break;
        }
        tx.close();
        tx.freeSSL();
    }
    state.SetItemsProcessed(state.iterations());
}

void tlsSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {512, 4096, 16384, 65536})
        b->Args({size});
    // Real time is used because part of the work happens on the peer's thread, which the CPU time
    // of the benchmark thread leaves out.
    b->ArgNames({"bytes"})->UseRealTime();
}

void sizes(benchmark::internal::Benchmark* b)
{
    // At 33 bytes there is no payload, so both compressible rows send the same message and show
    // the bare cost per message. Five sizes by two kinds give ten rows.
    for (int64_t size : {33, 512, 4096, 16384, 65536})
        for (int64_t compressible : {1, 0})
            b->Args({size, compressible});
    b->ArgNames({"bytes", "compressible"})->UseRealTime();
}

// The transport with the default compression limit and with compression off.
void sizesAndLimits(benchmark::internal::Benchmark* b)
{
    // The order of the values must match range(0) to range(2) in BM_Transport. Two limits double
    // the rows to twenty.
    for (int64_t size : {33, 512, 4096, 16384, 65536})
        for (int64_t compressible : {1, 0})
            for (int64_t limit : {384, -1})
                b->Args({size, compressible, limit});
    b->ArgNames({"bytes", "compressible", "limit"})->UseRealTime();
}
}

BENCHMARK(BM_RawBaseline)->Apply(sizes);
BENCHMARK(BM_Transport)->Apply(sizesAndLimits);
BENCHMARK(BM_TransportTLS)->Apply(tlsSizes);
BENCHMARK(BM_TLSHandshake)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
