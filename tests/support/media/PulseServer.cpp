/*
 * Runs a throwaway pulseaudio daemon in its own temporary directory and feeds it a steady tone.
 * start() writes the daemon's script, forks, polls with countShort() until the sinks are up and
 * then lets startTone() launch the thread that plays into qxfeed. rms() and countShort() reach the
 * daemon as ordinary clients through its socket. kill() undoes start() and must run before start()
 * is called again, because pid and the thread are overwritten there.
 */
#include "tests/support/media/PulseServer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <pulse/error.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

PulseServer::PulseServer()
{
    char templ[] = "/tmp/qx-pulse-XXXXXX";
    // On failure dir stays empty, which start() reports and the destructor takes as nothing to
    // delete.
    if (char* d = ::mkdtemp(templ))
        dir = d;
}

PulseServer::~PulseServer()
{
    // The daemon has its socket and log in the directory, so it is stopped before the directory
    // goes.
    kill();
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

bool PulseServer::start()
{
    if (dir.empty()) {
        why = "no temporary directory";
        return false;
    }
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
        why = "pulseaudio is not installed";
        return false;
    }
    {
        std::ofstream script(dir + "/test.pa");
        // The card sources are remapped monitors of feed sinks: like a USB card's source
        // they follow the latency their reader asks for (a sine source does not: it
        // delivers in 2-second bursts). The tone comes from our own low-latency player
        // (a null sink fed by a module runs with 2-second blocks); the other feed is the
        // benchmark's to play into.
        script << "load-module module-null-sink sink_name=" << kDecoySink << " rate=48000\n"
               << "load-module module-null-sink sink_name=qxsink rate=48000\n"
               << "load-module module-null-sink sink_name=qxfeed rate=48000\n"
               << "load-module module-remap-source source_name=" << kCardSource << " master=qxfeed.monitor\n"
               << "load-module module-null-sink sink_name=" << kProbeFeed << " rate=48000\n"
               << "load-module module-remap-source source_name=" << kProbeSource << " master=" << kProbeFeed
               << ".monitor\n"
               << "load-module module-native-protocol-unix socket=" << dir << "/native auth-anonymous=1\n"
               << "set-default-sink qxsink\n";
    }
    pid = ::fork();
    if (pid == 0) {
        // The daemon ends with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string scriptPath = dir + "/test.pa";
        const std::string log = dir + "/pulse.log";
        // Nothing of the test's own output stays open in the daemon: a reader of the test's
        // output would otherwise wait for the daemon too.
        const int devNull = ::open("/dev/null", O_RDWR);
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(logFd >= 0 ? logFd : devNull, 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        ::execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--disallow-exit", "--log-target=stderr", "-F", scriptPath.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // Also catches a failed execl(), where the child leaves with 127. This call reaps the
        // child, so pid is reset to keep kill() from signalling a number that may by then belong
        // to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            why = "pulseaudio exited; see its log";
            return false;
        }
        // The script loads four null sinks. countShort() gives -1 until the daemon answers, so the
        // loop simply goes on.
        if (countShort("sinks") >= 4)
            return startTone();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "pulseaudio did not answer within 30 s";
    kill();
    return false;
}

bool PulseServer::startTone()
{
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    const uint32_t none = static_cast<uint32_t>(-1);
    // The target buffer is 240 frames * 4 bytes * 2 = 1920 bytes, 10 ms at 192000 bytes a second;
    // the other fields are left to the server.
    pa_buffer_attr attr{none, 240 * 4 * 2, none, none, none};
    int err = 0;
    pa_simple* s = pa_simple_new(server().c_str(), "qx-test", PA_STREAM_PLAYBACK, "qxfeed", "tone", &spec, nullptr,
                                 &attr, &err);
    if (!s) {
        why = std::string("cannot play the tone: ") + pa_strerror(err);
        return false;
    }
    // kill() leaves the flag set, so it is cleared before the thread can read it.
    toneStop = false;
    tone = std::thread([this, s] {
        std::vector<int16_t> block(240 * 2);  // 5 ms
        uint64_t n = 0;
        while (!toneStop) {
            // n runs on across blocks, so the sine has no jump between them. A peak of 8000 gives
            // an RMS of about 5657. No sleep is needed, as pa_simple_write() blocks while the
            // buffer is full.
            for (size_t i = 0; i < 240; ++i, ++n)
                block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n / 48000.0));
            if (pa_simple_write(s, block.data(), block.size() * 2, nullptr) < 0)
                break;
        }
        pa_simple_free(s);
    });
    return true;
}

void PulseServer::kill()
{
    // The player is joined while the daemon still runs, so its last write can finish. A second
    // call does nothing: the thread is no longer joinable and pid is -1.
    toneStop = true;
    if (tone.joinable())
        tone.join();
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            // The blocking wait after SIGKILL reaps the child, so no zombie is left.
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid = -1;
    }
}

double PulseServer::rms(const std::string& source, int milliseconds) const
{
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    // The fragment size is 48000 * 4 / 50 = 3840 bytes, which asks for the recording in pieces of
    // 20 ms.
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), 48000 * 4 / 50};
    int err = 0;
    pa_simple* s = pa_simple_new(server().c_str(), "qx-test", PA_STREAM_RECORD, source.c_str(), "probe", &spec,
                                 nullptr, &attr, &err);
    if (!s)
        return -1;
    std::vector<int16_t> samples(static_cast<size_t>(48000) * 2 * milliseconds / 1000);
    const int ok = pa_simple_read(s, samples.data(), samples.size() * sizeof(int16_t), &err);
    pa_simple_free(s);
    if (ok < 0)
        return -1;
    // The first 50 ms may still hold what the monitor had before.
    double sum = 0;
    size_t n = 0;
    // A quarter of the samples is skipped: for 200 ms that is 4800 of 19200, the first 50 ms.
    for (size_t i = samples.size() / 4; i < samples.size(); ++i, ++n)
        sum += static_cast<double>(samples[i]) * samples[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

int PulseServer::countShort(const std::string& what) const
{
    const std::string cmd = "PULSE_SERVER='" + server() + "' pactl list short " + what + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    int lines = 0;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p))
        ++lines;
    const int rc = ::pclose(p);
    // A failed pactl gives -1, which keeps an unreachable server apart from an empty list.
    return rc == 0 ? lines : -1;
}
