// qx-client-state-bench: the daemon's CPU for one "GET CLIENT STATE" at 10,000 devices, on
// the path a request takes in the daemon: the command interpreter (main thread) walks the
// connection table in place and writes the document over a file-backed settings
// store with some auto-use rules; the command interface's socket thread takes the answer
// and writes it to the local client's socket. The client reads in a process of its own,
// so its CPU is not counted. Not a test: it prints the figures.
//
//   qx-client-state-bench [devices] [rounds] [file for the reply's bytes]

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/thread.h>

#include "core/SyncReply.h"
#include "ipc/CommandInterpreter.h"
#include "ipc/ReplyTexts.h"
#include "tests/bench/AllocationCounter.h"
#include "tests/ipc/IpcFixtures.h"

void countAllocation() {}

namespace {

// The store the daemon reads: a wxFileConfig under one lock.
class FileSettings : public FakeSettings {
public:
    explicit FileSettings(const wxString& path) : cfg("qx", "qx", path, "", wxCONFIG_USE_LOCAL_FILE)
    {
        for (int i = 0; i < 50; ++i)
            cfg.Write(wxString::Format("/AutoShare/OTHER.%d.%d.%d", i, i, i), "1");
        cfg.Write("/AutoShare/S-GARNET.5734.2385.150", "1");
        cfg.Write("/AutoShare/S-GARNET.777", "1");
    }
    bool configReadString(const wxString& k, wxString& out) override { return configReadString(k, out, ""); }
    bool configReadString(const wxString& k, wxString& out, const wxString& def) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cfg.Read(k, &out, def);
    }
    wxString configReadString(const wxString& k, const wxString& def) override
    {
        wxString out;
        configReadString(k, out, def);
        return out;
    }
    bool configEntryNames(const wxString& group, std::vector<wxString>& names) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.clear();
        if (!cfg.HasGroup(group))
            return true;
        const wxString previous = cfg.GetPath();
        cfg.SetPath(group);
        wxString name;
        long index = 0;
        for (bool more = cfg.GetFirstEntry(name, index); more; more = cfg.GetNextEntry(name, index))
            names.push_back(name);
        cfg.SetPath(previous);
        return true;
    }

private:
    wxFileConfig cfg;
    std::mutex mutex;
};

double wallSeconds();

// The application's table as the daemon keeps it: records behind one lock.
class TableHost : public FakeHost {
public:
    explicit TableHost(FileSettings& s) : store(s) {}
    Application& application() override { return store; }
    std::vector<ConnectionState> connections() override
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const Held held(lockHeld);
        std::vector<ConnectionState> copy;
        for (const auto& r : records)
            copy.push_back(*r);
        return copy;
    }
    // As the application reads it: on the main thread, its only writer, without the lock.
    void visitConnections(const RecordsVisitor& fn) override
    {
        std::unique_lock<std::mutex> lock(tableMutex, std::defer_lock);
        if (!wxThread::IsMain())
            lock.lock();
        const Held held(lockHeld, lock.owns_lock());
        std::vector<const ConnectionState*> view;
        for (const auto& r : records)
            view.push_back(r.get());
        fn(view);
    }
    wxString connectionPeerAddress(uint16_t) override { return "127.0.0.1"; }

    std::vector<std::unique_ptr<ConnectionState>> records;
    // Wall time the table's lock was held (other threads' finders wait that long).
    double lockHeld = 0;

private:
    struct Held {
        explicit Held(double& total, bool locked = true) : total(total), locked(locked), start(wallSeconds()) {}
        ~Held()
        {
            if (locked)
                total += wallSeconds() - start;
        }
        double& total;
        bool locked;
        double start;
    };
    FileSettings& store;
    std::mutex tableMutex;
};

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The local client: reads the reply to its end in a process of its own.
pid_t startReader(int fd, int writeEnd)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(writeEnd);
        static char buf[1 << 16];
        size_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n > 0)
                total += size_t(n);
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::_exit(total > 0 ? 0 : 1);
    }
    return pid;
}

// The socket thread's part: the answer in the bytes sent, written out.
// keep: when given, the bytes are handed back instead of freed (not for timed rounds).
size_t sendAnswer(ReplyWaiter& waiter, int fd, std::string* keep)
{
    ReplyContent answer;
    if (waiter.wait(std::chrono::seconds(60), answer) != ReplyWaiter::Result::Answered)
        return 0;
    std::string bytes = answer.isUtf8 ? std::move(answer.utf8) : replyBytes(answer.text);
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    if (keep)
        *keep = std::move(bytes);
    return at;
}

}  // namespace

int main(int argc, char** argv)
{
    const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    wxInitializer init;
    std::string path = "/tmp/qx-client-state-bench-" + std::to_string(::getpid()) + ".ini";
    {
        FileSettings settings(path);
        TableHost host(settings);
        host.records.push_back(std::make_unique<ConnectionState>(makeConnection(7, "GARNET")));
        for (int i = 0; i < devices; ++i) {
            DeviceEvent d = makeDevice(7, 100 + uint32_t(i), wxString::Format("Device %d", i));
            d.deviceSerial = wxString::Format("SN%08d", i);
            host.records.back()->devices.push_back(d);
        }
        CommandInterpreter interpreter(host);
        for (int r = 0; r < rounds; ++r) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return 1;
            const pid_t reader = startReader(pair[1], pair[0]);
            ::close(pair[1]);
            const uint64_t allocationsBefore = gAllocations.load();
            host.lockHeld = 0;
            const double wallStart = wallSeconds();
            const double start = cpuSeconds();
            ReplyWaiter waiter;
            size_t sent = 0;
            std::string kept;
            const bool last = r + 1 == rounds && argc > 3;
            std::thread socketThread([&] { sent = sendAnswer(waiter, pair[0], last ? &kept : nullptr); });
            interpreter.execute("GET CLIENT STATE", false, waiter.handle());
            socketThread.join();
            const double used = cpuSeconds() - start;
            const double wall = wallSeconds() - wallStart;
            const uint64_t allocations = gAllocations.load() - allocationsBefore;
            ::close(pair[0]);
            int status = 0;
            ::waitpid(reader, &status, 0);
            double load[1] = {0};
            ::getloadavg(load, 1);
            std::printf("%d devices: %.3f s CPU (%.1f us per device), %.3f s wall, %zu bytes, %llu allocations,"
                        " table lock held %.3f s, load %.2f\n",
                        devices, used, used * 1e6 / devices, wall, sent, static_cast<unsigned long long>(allocations),
                        host.lockHeld, load[0]);
            if (last) {
                if (FILE* f = std::fopen(argv[3], "wb")) {
                    std::fwrite(kept.data(), 1, kept.size(), f);
                    std::fclose(f);
                }
            }
        }
    }
    std::remove(path.c_str());
    return 0;
}
