// qx-client-state-bench: the CPU the "GET CLIENT STATE" document costs at 10,000 devices
// (copying the table as the interpreter does, building the document over a file-backed
// settings store with some auto-use rules, and the reply's UTF-8 form). Not a test: it
// prints the figures.
//
//   qx-client-state-bench [devices] [rounds]

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/init.h>

#include "ipc/ClientStateXml.h"
#include "ipc/ReplyTexts.h"
#include "tests/ipc/IpcFixtures.h"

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

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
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
        std::vector<ConnectionState> table;
        table.push_back(makeConnection(7, "GARNET"));
        for (int i = 0; i < devices; ++i) {
            DeviceEvent d = makeDevice(7, 100 + uint32_t(i), wxString::Format("Device %d", i));
            d.deviceSerial = wxString::Format("SN%08d", i);
            table.back().devices.push_back(d);
        }
        for (int r = 0; r < rounds; ++r) {
            const double start = cpuSeconds();
            std::vector<ConnectionState> copy = table;
            ClientStateInput in;
            in.connections = &copy;
            in.serverKeys.push_back("S-GARNET");
            in.peerAddresses.push_back("127.0.0.1");
            const wxString xml = buildClientStateXml(in, settings);
            const std::string bytes = replyBytes(xml);
            const double used = cpuSeconds() - start;
            std::printf("%d devices: %.3f s CPU (%.1f us per device), %zu bytes\n", devices, used,
                        used * 1e6 / devices, bytes.size());
        }
    }
    std::remove(path.c_str());
    return 0;
}
