/*
 * Turns mode changes, window activation and the discovery of the sound device into Start and Stop
 * requests, which one worker thread carries out on the bridge. Public calls change the shared
 * state under the mutex and release it before post, which locks it again. At most one request
 * waits at a time, because a newer one replaces it.
 */
#include "kvmip/media/audio/AudioSession.h"

AudioMode audioModeFromSetting(long value)
{
    switch (value) {
    case 1: return AudioMode::WhenActive;
    case 2: return AudioMode::Always;
    default: return AudioMode::Off;
    }
}

AudioSession::AudioSession(std::unique_ptr<SoundBridge> bridgeIn, AudioLogFunction logIn, AudioMode mode)
    : bridge(std::move(bridgeIn)), log(std::move(logIn)), currentMode(mode)
{
    // Started in the body, when the mutex, queue and flags the routine uses are already
    // initialised.
    worker = std::thread([this] { workerThreadRoutine(); });
}

AudioSession::~AudioSession()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();  // nothing not yet begun acts on a closing viewer
        requests.push_back(Request::Stop);
        // Set under the same lock as the Stop: the worker leaves only on an empty queue, so that
        // Stop still runs, and post adds nothing after it.
        ending = true;
    }
    wake.notify_all();
    worker.join();
}

void AudioSession::setSoundDevice(const std::string& path, const std::string& serial)
{
    AudioMode m;
    {
        std::lock_guard<std::mutex> lock(mutex);
        devicePath = path;
        deviceSerial = serial;
        soundKnown = true;
        m = currentMode;
    }
    if (m != AudioMode::Off)
        post(Request::Start);
}

void AudioSession::setMode(AudioMode m)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentMode = m;
    }
    post(m == AudioMode::Off ? Request::Stop : Request::Start);
}

void AudioSession::setActive(bool active)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!soundKnown || currentMode != AudioMode::WhenActive)
            return;
    }
    post(active ? Request::Start : Request::Stop);
}

AudioMode AudioSession::mode() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentMode;
}

void AudioSession::post(Request request)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ending)
            return;
        // A request the next one overrides need not run: only the last of a run of
        // switches decides whether sound plays.
        while (!requests.empty())
            requests.pop_back();
        requests.push_back(request);
    }
    wake.notify_all();
}

void AudioSession::drain()
{
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue is not enough: the worker pops a request before running it, and busy covers
    // that time.
    idle.wait(lock, [this] { return requests.empty() && !busy; });
}

bool AudioSession::playing()
{
    // Asks the bridge directly on the caller's thread, so a Start still waiting in the queue does
    // not show yet.
    return bridge->running();
}

void AudioSession::runStart()
{
    std::string path, serial;
    {
        std::lock_guard<std::mutex> lock(mutex);
        path = devicePath;
        serial = deviceSerial;
    }
    if (path.find("/card") == std::string::npos) {
        if (log)
            log(AudioLogLevel::Message, "Error could not match " + path);
        return;
    }
    bridge->start(serial);
}

void AudioSession::workerThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !requests.empty() || ending; });
        if (requests.empty() && ending)
            break;
        const Request r = requests.front();
        requests.pop_front();
        busy = true;
        // The bridge works without the mutex, so callers can post meanwhile; such a request keeps
        // idle unsignalled until it has run too.
        lock.unlock();
        if (r == Request::Start)
            runStart();
        else
            bridge->stop();
        lock.lock();
        busy = false;
        if (requests.empty())
            idle.notify_all();
    }
    busy = false;
    idle.notify_all();
}
