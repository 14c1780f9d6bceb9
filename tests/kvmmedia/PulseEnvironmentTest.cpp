// Under sudo the sound goes to the invoking user's server: which of PULSE_SERVER and
// PULSE_COOKIE are set, and what is logged, from SUDO_UID and what exists on disk.
#include <gtest/gtest.h>

#include <set>

#include "kvmip/media/audio/PulseEnvironment.h"

TEST(PulseEnvironment, RulesTable)
{
    const std::string cookie = "/home/ann/.config/pulse/cookie";
    const std::string socket = "/run/user/1000/pulse/native";
    auto homeOf = [](unsigned uid) -> std::optional<std::string> {
        if (uid == 1000)
            return std::string("/home/ann");
        return std::nullopt;
    };
    auto missing = [](const std::string& path) { return "Audio not available, " + path + " not found. Is pulseaudio installed?"; };
    struct Case {
        const char* name;
        const char* sudoUid;
        std::set<std::string> existing;
        std::string server, cookie;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"not under sudo", nullptr, {cookie, socket}, "", "", {}},
        {"empty", "", {cookie, socket}, "", "", {}},
        {"not a number", "1000x", {cookie, socket}, "", "", {}},
        {"negative", "-1", {cookie, socket}, "", "", {}},
        {"unknown user", "4242", {cookie, socket}, "", "", {}},
        {"both there", "1000", {cookie, socket}, socket, cookie, {}},
        // A server without a cookie file (PipeWire's usually) is still the user's server.
        {"no cookie", "1000", {socket}, socket, "", {missing(cookie)}},
        {"no server", "1000", {cookie}, "", "", {missing(socket)}},
        {"neither", "1000", {}, "", "", {missing(cookie), missing(socket)}},
    };
    for (const auto& c : cases) {
        auto exists = [&c](const std::string& path) { return c.existing.count(path) > 0; };
        const PulseEnvironment env = pulseEnvironmentFor(c.sudoUid, homeOf, exists);
        EXPECT_EQ(env.server, c.server) << c.name;
        EXPECT_EQ(env.cookie, c.cookie) << c.name;
        EXPECT_EQ(env.errors, c.errors) << c.name;
    }
}
