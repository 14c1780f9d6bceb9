#pragma once
// Plays the capture card's sound on the default output: a PulseAudio record stream on the
// card's source copied block by block into a playback stream on the default sink, with
// small buffers so the sound stays close to the picture.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvmip/media/audio/AudioLog.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

struct AudioSourceInfo {
    std::string name;
    bool monitor = false;  // the monitor of a sink: never a capture card
    uint32_t rate = 0;
};

// The first listed source, monitors skipped, whose name contains the serial; -1 when there
// is none or the serial is empty (an empty serial would match any source, e.g. a local
// microphone, and play it to the speakers).
int chooseSourceBySerial(const std::vector<AudioSourceInfo>& sources, const std::string& serial);

// What a sound session needs of the sound system; replaceable in tests of the mode rules.
class SoundBridge {
public:
    virtual ~SoundBridge() = default;
    // Starts playing the source of the device with this serial; logs and returns false on
    // failure. Starting a running bridge does nothing.
    virtual bool start(const std::string& deviceSerial) = 0;
    virtual void stop() = 0;
    virtual bool running() = 0;
};

class AudioBridge : public SoundBridge {
public:
    struct Options {
        uint32_t fragmentMs = 20;   // record fragment
        uint32_t targetMs = 40;     // playback target length
        int timeoutMs = 5000;       // connecting and stream set-up
    };
    struct Stats {
        uint64_t bytes = 0;       // copied from the source to the sink
        uint64_t holes = 0;       // bytes of silence written for gaps in the recording
        uint64_t dropped = 0;     // bytes dropped because the sink fell behind
        int64_t recordLatencyUs = -1;
        int64_t playbackLatencyUs = -1;
        std::string sourceName;
    };

    explicit AudioBridge(AudioLogFunction log, Options options);
    explicit AudioBridge(AudioLogFunction log);
    ~AudioBridge() override;
    AudioBridge(const AudioBridge&) = delete;
    AudioBridge& operator=(const AudioBridge&) = delete;

    bool start(const std::string& deviceSerial) override;
    void stop() override;
    // False once the server or a stream failed after the start.
    bool running() override;
    Stats stats();

private:
    bool waitFor(bool (*ready)(AudioBridge&), int timeoutMs);
    void teardown();
    void fail(AudioLogLevel level, const char* format, int code);
    void pump();
    static void contextStateCallback(pa_context* c, void* self);
    static void streamStateCallback(pa_stream* s, void* self);
    static void readCallback(pa_stream* s, size_t bytes, void* self);

    AudioLogFunction log;
    Options options;
    std::mutex mutex;  // one start or stop at a time
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* record = nullptr;
    pa_stream* playback = nullptr;
    bool started = false;
    std::atomic<bool> failed{false};
    bool timedOut = false;
    bool trimming = false;  // dropping fragments until the sink is back at its target
    // Filled by the list callback on the main loop's thread, read under its lock.
    std::vector<AudioSourceInfo> sources;
    bool listDone = false;
    Stats counters;
};
