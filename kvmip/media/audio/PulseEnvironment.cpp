/*
 * Works out which PulseAudio socket and cookie a process started through sudo should use, then
 * exports them. The decision takes its user and file lookups as parameters and changes nothing
 * itself; the second function supplies the real lookups, logs the errors and sets the variables.
 */
#include "kvmip/media/audio/PulseEnvironment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {
std::string notFound(const std::string& path)
{
    return "Audio not available, " + path + " not found. Is pulseaudio installed?";
}
}

PulseEnvironment pulseEnvironmentFor(const char* sudoUid,
                                     const std::function<std::optional<std::string>(unsigned)>& homeOf,
                                     const std::function<bool(const std::string&)>& exists)
{
    PulseEnvironment env;
    if (!sudoUid || !*sudoUid)
        return env;
    const std::string text(sudoUid);
    // strtoull would also take a sign, leading blanks or trailing text, so only digits pass; ten
    // of them cannot overflow 64 bits.
    if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return env;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // 4294967295 is uid_t's -1, which stands for no user, so 4294967294 is the highest value
    // accepted.
    if (value > 0xFFFFFFFEull)
        return env;
    const unsigned uid = static_cast<unsigned>(value);
    const auto home = homeOf(uid);
    if (!home)
        return env;
    // For uid 1000 this gives /run/user/1000/pulse/native.
    const std::string socket = "/run/user/" + std::to_string(uid) + "/pulse/native";
    const std::string cookie = *home + "/.config/pulse/cookie";
    // The server is what matters: a sound server without a cookie file (common with
    // PipeWire) still takes the invoking user's connection by its socket's permissions.
    if (!exists(cookie))
        env.errors.push_back(notFound(cookie));
    else
        env.cookie = cookie;
    if (!exists(socket)) {
        env.errors.push_back(notFound(socket));
        // A cookie is never returned without a server, even when its file exists.
        env.cookie.clear();
        return env;
    }
    env.server = socket;
    return env;
}

void setPulseAudioEnvironment(const AudioLogFunction& log)
{
    static std::once_flag once;
    std::call_once(once, [&log] {
        auto homeOf = [](unsigned uid) -> std::optional<std::string> {
            struct passwd pw {};
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            // An unknown user gives return value 0 with found left null, so both are checked.
            if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 || !found
                || !found->pw_dir)
                return std::nullopt;
            // pw_dir points into buffer, which ends with this call, so the path is copied out.
            return std::string(found->pw_dir);
        };
        auto exists = [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        };
        const PulseEnvironment env = pulseEnvironmentFor(std::getenv("SUDO_UID"), homeOf, exists);
        for (const auto& line : env.errors) {
            if (log)
                log(AudioLogLevel::Error, line);
        }
        // The final 1 replaces a value already in the environment.
        if (!env.cookie.empty())
            ::setenv("PULSE_COOKIE", env.cookie.c_str(), 1);
        if (!env.server.empty())
            ::setenv("PULSE_SERVER", env.server.c_str(), 1);
    });
}
