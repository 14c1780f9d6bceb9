#pragma once
// The sound of one viewer: the mode (Off, When Active, Always), the window's activation
// and the card's sound device decide whether the bridge plays. Starting and stopping run on
// the session's own worker thread in the order they were asked for, so the window never
// waits for the sound system and a quick Off / When Active cannot end with the order
// reversed.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvmip/media/audio/AudioBridge.h"
#include "kvmip/media/audio/AudioLog.h"

enum class AudioMode { Off = 0, WhenActive = 1, Always = 2 };

// The stored mode value; anything unknown is Off.
AudioMode audioModeFromSetting(long value);

class AudioSession {
public:
    AudioSession(std::unique_ptr<SoundBridge> bridge, AudioLogFunction log, AudioMode mode);
    ~AudioSession();  // stops the sound and joins the worker
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // The capture card's sound function became known (at construction or when bound
    // later): starts the sound in modes When Active and Always.
    void setSoundDevice(const std::string& devicePath, const std::string& deviceSerial);
    // The user chose a mode: Off stops, the other two start.
    void setMode(AudioMode mode);
    // The window became active or inactive: starts or stops in mode When Active only.
    void setActive(bool active);

    AudioMode mode() const;
    // Waits until every request made so far has run; for tests and the viewer's close.
    void drain();
    bool playing();

private:
    enum class Request { Start, Stop };
    void post(Request request);
    void workerThreadRoutine();
    void runStart();

    std::unique_ptr<SoundBridge> bridge;
    AudioLogFunction log;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Request> requests;
    bool busy = false;
    bool ending = false;
    AudioMode currentMode;
    bool soundKnown = false;
    std::string devicePath;
    std::string deviceSerial;
    std::thread worker;
};
