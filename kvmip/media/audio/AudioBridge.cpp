/*
 * Plays a capture card's sound by copying a PulseAudio source to the default output. start()
 * connects, finds the source whose name contains the device's serial number and opens a record and
 * a playback stream; from then on the main loop's thread moves the sound in pump(). The public
 * calls are serialized by mutex, and PulseAudio objects shared with the running loop are touched
 * under the main loop's lock, taken after mutex. The callbacks already run with the loop lock held
 * and do not take mutex, which start() keeps while it waits for them.
 */
#include "kvmip/media/audio/AudioBridge.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kMaxSources = 1024;
// Silence for gaps in the recording, written in pieces of this size.
const uint8_t kSilence[4096] = {};

// The format must take an int and then a string, in that order. Longer text is cut to 511
// characters.
std::string formatLine(const char* format, int code, const char* text)
{
    char line[512];
    std::snprintf(line, sizeof line, format, code, text);
    return line;
}
}

// Picks the first match in the server's order. Monitor sources are skipped because they carry what
// an output plays, not what a device records. An empty serial would be found in every name, so it
// is refused up front.
int chooseSourceBySerial(const std::vector<AudioSourceInfo>& sources, const std::string& serial)
{
    if (serial.empty())
        return -1;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].monitor && sources[i].name.find(serial) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

AudioBridge::AudioBridge(AudioLogFunction log, Options options) : log(std::move(log)), options(options) {}

AudioBridge::AudioBridge(AudioLogFunction log) : AudioBridge(std::move(log), Options{}) {}

AudioBridge::~AudioBridge()
{
    stop();
}

// Wakes waitFor(), which looks at the state itself; nothing is decided here.
void AudioBridge::contextStateCallback(pa_context*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<AudioBridge*>(self)->mainloop, 0);
}

// A lost stream is remembered in failed, which ends a pending wait, makes running() false and lets
// the next start() rebuild everything.
void AudioBridge::streamStateCallback(pa_stream* s, void* self)
{
    auto* bridge = static_cast<AudioBridge*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        bridge->failed = true;
    pa_threaded_mainloop_signal(bridge->mainloop, 0);
}

void AudioBridge::readCallback(pa_stream*, size_t, void* self)
{
    static_cast<AudioBridge*>(self)->pump();
}

// On the main loop's thread: every readable fragment goes straight to the sink. Once the
// sink holds twice its target (a burst at the start, a source delivering in bursts, or the
// two clocks drifting apart) fragments are dropped until it is back at the target, so the
// delay stays small instead of keeping whatever backlog it once had.
void AudioBridge::pump()
{
    const pa_usec_t target = static_cast<pa_usec_t>(options.targetMs) * PA_USEC_PER_MSEC;
    while (pa_stream_readable_size(record) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        // A size of 0 means nothing is left to read. Null data with a size above 0 is a hole in
        // the recording and is handled below.
        if (pa_stream_peek(record, &data, &n) < 0 || n == 0)
            return;
        // The record stream can become ready before the playback stream; sound that arrives until
        // then is counted as dropped.
        const bool playing = pa_stream_get_state(playback) == PA_STREAM_READY;
        pa_usec_t queued = 0;
        int negative = 0;
        // No latency is known until the first timing update arrives. Taking it as 0 lets the sound
        // through rather than dropping it.
        if (playing && pa_stream_get_latency(playback, &queued, &negative) != 0)
            queued = 0;
        if (negative)
            queued = 0;
        // Two thresholds keep trimming from flickering: with a target of 40 ms it begins above 80
        // ms and ends at 40 ms or below. In between the previous decision stands.
        if (queued > 2 * target)
            trimming = true;
        else if (queued <= target)
            trimming = false;
        if (!playing || trimming) {
            counters.dropped += n;
        } else if (data) {
            // Without a free callback PulseAudio copies the data, so the fragment can be released
            // right after.
            pa_stream_write(playback, data, n, nullptr, 0, PA_SEEK_RELATIVE);
            counters.bytes += n;
        } else {
            // Fills the hole with equally long silence to keep the timing: 10000 bytes go out as
            // 4096, 4096 and 1808.
            for (size_t left = n; left > 0;) {
                const size_t piece = left < sizeof kSilence ? left : sizeof kSilence;
                pa_stream_write(playback, kSilence, piece, nullptr, 0, PA_SEEK_RELATIVE);
                left -= piece;
            }
            counters.holes += n;
        }
        // Needed for holes and trimmed fragments as well, as peek returns the same fragment until
        // it is dropped.
        pa_stream_drop(record);
    }
}

// Callers read the error code under the main loop's lock but call this after unlocking, so the log
// function does not run with that lock held.
void AudioBridge::fail(AudioLogLevel level, const char* format, int code)
{
    if (log)
        log(level, formatLine(format, code, pa_strerror(code)));
}

// With the main loop locked: waits until ready() holds, the time is up or the main loop
// gave up. A time event wakes the wait, since the main loop's wait has no time-out.
bool AudioBridge::waitFor(bool (*ready)(AudioBridge&), int timeoutMs)
{
    timedOut = false;
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* bridge = static_cast<AudioBridge*>(self);
            bridge->timedOut = true;
            pa_threaded_mainloop_signal(bridge->mainloop, 0);
        },
        this);
    bool ok = false;
    // One signal serves the context, both streams, the source list and the timer, so a wake-up
    // proves nothing and the condition is tested again. It is tested before timedOut, so success
    // at the last moment still counts.
    while (!(ok = ready(*this)) && !timedOut) {
        const pa_context_state_t cs = pa_context_get_state(context);
        if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED || failed)
            break;
        // Releases the lock while sleeping; without that the callbacks this wait depends on could
        // not run.
        pa_threaded_mainloop_wait(mainloop);
    }
    // Freed while the lock is held, so the timer cannot fire into a later wait and set its
    // timedOut.
    if (timer)
        pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
    return ok;
}

// Returns true at once when already running. Otherwise it blocks through up to three waits of
// options.timeoutMs: for the context, the source list and the streams. Failure paths unlock the
// main loop before teardown(), because stopping the loop joins a thread that needs the lock.
bool AudioBridge::start(const std::string& deviceSerial)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (started && !failed)
        return true;
    if (started)
        teardown();  // the server or a stream failed since: begin again

    // Reset before any callback can run, so an earlier failure does not end the first wait.
    failed = false;
    counters = Stats{};
    mainloop = pa_threaded_mainloop_new();
    if (!mainloop) {
        fail(AudioLogLevel::Error, "Error %d initializing sound context, %s", PA_ERR_INTERNAL);
        return false;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "qxui");
    if (!context) {
        fail(AudioLogLevel::Error, "Error %d initializing sound context, %s", PA_ERR_INTERNAL);
        teardown();
        return false;
    }
    // Set before connecting, so no state change is missed. The loop's thread is not running yet,
    // hence no lock up to here.
    pa_context_set_state_callback(context, contextStateCallback, this);
    // One connection attempt per start: no daemon spawned, nothing retried behind our back.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(AudioLogLevel::Error, "Error %d initializing sound context, %s", pa_context_errno(context));
        teardown();
        return false;
    }
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        fail(AudioLogLevel::Error, "Error %d initializing sound context, %s", PA_ERR_INTERNAL);
        teardown();
        return false;
    }
    pa_threaded_mainloop_lock(mainloop);
    const bool ready = waitFor([](AudioBridge& b) { return pa_context_get_state(b.context) == PA_CONTEXT_READY; },
                               options.timeoutMs);
    if (!ready) {
        // Read before unlocking, since the context's error code can change once the loop runs on.
        const int code = timedOut ? PA_ERR_TIMEOUT : pa_context_errno(context);
        pa_threaded_mainloop_unlock(mainloop);
        fail(AudioLogLevel::Error, "Error %d initializing sound context, %s", code ? code : PA_ERR_CONNECTIONREFUSED);
        teardown();
        return false;
    }

    sources.clear();
    listDone = false;
    // The callback runs once per source and a last time with eol set, which is what the wait below
    // looks for. A negative eol reports an error and ends the list too.
    pa_operation* op = pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
            auto* bridge = static_cast<AudioBridge*>(self);
            if (eol != 0 || !info) {
                bridge->listDone = true;
                pa_threaded_mainloop_signal(bridge->mainloop, 0);
                return;
            }
            // The strings belong to PulseAudio and are valid during the callback, so they are
            // copied into the list here.
            if (bridge->sources.size() < kMaxSources && info->name)
                bridge->sources.push_back(
                    AudioSourceInfo{info->name, info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec.rate});
        },
        this);
    const bool listed = op && waitFor([](AudioBridge& b) { return b.listDone; }, options.timeoutMs);
    if (op)
        pa_operation_unref(op);
    if (!listed) {
        const int code = timedOut ? PA_ERR_TIMEOUT : pa_context_errno(context);
        pa_threaded_mainloop_unlock(mainloop);
        fail(AudioLogLevel::Error, "Error %d retrieving sound devices, %s", code);
        teardown();
        return false;
    }
    const int chosen = chooseSourceBySerial(sources, deviceSerial);
    if (chosen < 0) {
        pa_threaded_mainloop_unlock(mainloop);
        if (log)
            log(AudioLogLevel::Error, "Error, did not find any associated sound device!");
        teardown();
        return false;
    }
    const AudioSourceInfo source = sources[static_cast<size_t>(chosen)];
    counters.sourceName = source.name;

    // Both streams use this one spec, so pump() can pass fragments on byte for byte. The source's
    // own rate is preferred, which spares a rate conversion on the recording side.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.channels = 2;
    spec.rate = source.rate ? source.rate : 48000;
    record = pa_stream_new(context, "KVM capture", &spec, nullptr);
    playback = pa_stream_new(context, "KVM playback", &spec, nullptr);
    if (!record || !playback) {
        const int code = pa_context_errno(context);
        pa_threaded_mainloop_unlock(mainloop);
        fail(AudioLogLevel::Message, "Error %d initializing sound, %s", code);
        teardown();
        return false;
    }
    pa_stream_set_state_callback(record, streamStateCallback, this);
    pa_stream_set_state_callback(playback, streamStateCallback, this);
    pa_stream_set_read_callback(record, readCallback, this);

    pa_buffer_attr playAttr{};
    playAttr.maxlength = static_cast<uint32_t>(-1);
    // The playback buffer the server aims for, in bytes: 40 ms at 48000 Hz, stereo, 16 bits is
    // 48000 * 4 * 0.04 = 7680. Fields set to -1 are left to the server.
    playAttr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(options.targetMs * PA_USEC_PER_MSEC, &spec));
    playAttr.prebuf = static_cast<uint32_t>(-1);
    playAttr.minreq = static_cast<uint32_t>(-1);
    playAttr.fragsize = static_cast<uint32_t>(-1);
    pa_buffer_attr recAttr{};
    recAttr.maxlength = static_cast<uint32_t>(-1);
    // Sets how much sound arrives at a time, and so how often readCallback runs.
    recAttr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(options.fragmentMs * PA_USEC_PER_MSEC, &spec));
    recAttr.tlength = recAttr.prebuf = recAttr.minreq = static_cast<uint32_t>(-1);
    // The two timing flags keep the latency up to date and estimate it between updates, so pump()
    // can ask for it at every fragment without a round trip to the server.
    const pa_stream_flags_t flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // The null device name selects the server's default output, while recording names the chosen
    // source explicitly.
    if (pa_stream_connect_playback(playback, nullptr, &playAttr, flags, nullptr, nullptr) < 0
        || pa_stream_connect_record(record, source.name.c_str(), &recAttr, flags) < 0) {
        const int code = pa_context_errno(context);
        pa_threaded_mainloop_unlock(mainloop);
        fail(AudioLogLevel::Error, "Error %d starting sound, %s", code);
        teardown();
        return false;
    }
    // Both streams have to be ready; if either fails, streamStateCallback sets failed and the wait
    // ends early.
    const bool streaming = waitFor(
        [](AudioBridge& b) {
            return pa_stream_get_state(b.record) == PA_STREAM_READY && pa_stream_get_state(b.playback) == PA_STREAM_READY;
        },
        options.timeoutMs);
    if (!streaming) {
        int code = timedOut ? PA_ERR_TIMEOUT : pa_context_errno(context);
        pa_threaded_mainloop_unlock(mainloop);
        fail(AudioLogLevel::Error, "Error %d starting sound, %s", code ? code : PA_ERR_UNKNOWN);
        teardown();
        return false;
    }
    started = true;
    pa_threaded_mainloop_unlock(mainloop);
    return true;
}

// Undoes whatever part of start() was reached, so it also serves the failure paths. Call it with
// mutex held and the main loop unlocked. The counters are kept, so stats() still reports them
// after a stop.
void AudioBridge::teardown()
{
    if (mainloop) {
        pa_threaded_mainloop_lock(mainloop);
        for (pa_stream** s : {&record, &playback}) {
            if (*s) {
                // Callbacks go first; otherwise the disconnect below would report a terminated
                // stream and set failed.
                pa_stream_set_read_callback(*s, nullptr, nullptr);
                pa_stream_set_state_callback(*s, nullptr, nullptr);
                // A stream that was created but never connected cannot be disconnected, just
                // released.
                if (pa_stream_get_state(*s) != PA_STREAM_UNCONNECTED)
                    pa_stream_disconnect(*s);
                pa_stream_unref(*s);
                *s = nullptr;
            }
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(mainloop);
        // Stopping joins the loop's thread, so the lock has to be released by now, and the loop is
        // freed after that thread has ended.
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
    }
    started = false;
}

void AudioBridge::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    teardown();
}

// Checks the context as well, because losing the server need not have reached the streams'
// callbacks yet. The order of the tests matters: started guarantees that mainloop and context
// exist.
bool AudioBridge::running()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!started || failed)
        return false;
    pa_threaded_mainloop_lock(mainloop);
    const bool ok = pa_context_get_state(context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(mainloop);
    return ok;
}

// After a stop it returns the last counters. While the loop runs they change on its thread, so
// they are copied under its lock. A latency that cannot be read leaves its field as it was, and a
// negative one is reported as 0.
AudioBridge::Stats AudioBridge::stats()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!mainloop)
        return counters;
    pa_threaded_mainloop_lock(mainloop);
    Stats s = counters;
    pa_usec_t usec = 0;
    int negative = 0;
    if (record && pa_stream_get_latency(record, &usec, &negative) == 0)
        s.recordLatencyUs = negative ? 0 : static_cast<int64_t>(usec);
    if (playback && pa_stream_get_latency(playback, &usec, &negative) == 0)
        s.playbackLatencyUs = negative ? 0 : static_cast<int64_t>(usec);
    pa_threaded_mainloop_unlock(mainloop);
    return s;
}
