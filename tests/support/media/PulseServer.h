#pragma once
// A private PulseAudio daemon for the sound tests: a null sink as the default output, a
// source named like a USB capture card's ("...<serial>...") carrying a steady tone, a
// decoy sink whose monitor also carries the serial, and a native socket in a temporary
// directory.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

class PulseServer {
public:
    static constexpr const char* kSerial = "QX7731A0";
    static constexpr const char* kCardSource = "alsa_input.usb-Quorvex_KVM_Capture_QX7731A0-02.analog-stereo";
    static constexpr const char* kDecoySink = "decoy_QX7731A0";
    // A second card whose source carries what is played into kProbeFeed.
    static constexpr const char* kProbeSerial = "QX7731B0";
    static constexpr const char* kProbeSource = "alsa_input.usb-Quorvex_KVM_Capture_QX7731B0-02.analog-stereo";
    static constexpr const char* kProbeFeed = "qxprobe";

    PulseServer();
    ~PulseServer();
    // False (with the reason in error()) when no daemon could be started here.
    bool start();
    void kill();
    std::string server() const { return "unix:" + dir + "/native"; }
    const std::string& error() const { return why; }
    // RMS of 16-bit stereo read from a source for the given time; -1 on failure.
    double rms(const std::string& source, int milliseconds) const;
    // Lines of "pactl list short <what>" against this server.
    int countShort(const std::string& what) const;

private:
    bool startTone();

    std::thread tone;
    std::atomic<bool> toneStop{false};
    std::string dir;
    std::string why;
    pid_t pid = -1;
};
