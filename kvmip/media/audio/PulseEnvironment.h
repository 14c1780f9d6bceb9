#pragma once
// Under sudo the sound belongs on the invoking user's sound server, not root's (which
// usually does not exist). Decides PULSE_SERVER and PULSE_COOKIE from SUDO_UID.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvmip/media/audio/AudioLog.h"

struct PulseEnvironment {
    std::string server;  // empty: leave PULSE_SERVER alone
    std::string cookie;  // empty: leave PULSE_COOKIE alone
    std::vector<std::string> errors;  // log lines (error level)
};

// sudoUid: the SUDO_UID value or nullptr; homeOf: a user's home directory, nullopt for an
// unknown user; exists: whether something is at a path.
PulseEnvironment pulseEnvironmentFor(const char* sudoUid,
                                     const std::function<std::optional<std::string>(unsigned)>& homeOf,
                                     const std::function<bool(const std::string&)>& exists);

// Once per process, from the thread that creates the first viewer (setenv must not race
// with the toolkit's getenv calls): applies pulseEnvironmentFor to this process and logs
// its lines.
void setPulseAudioEnvironment(const AudioLogFunction& log);
