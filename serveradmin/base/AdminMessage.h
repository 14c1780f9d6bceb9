#pragma once
// The plain layout of administration requests and answers (the same both ways):
// three little-endian u32 lengths, then the three UTF-8 texts without terminators.
// Requests carry command, callback name, extra; answers result, callback name, extra.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace serveradmin {

struct AdminTexts {
    std::string first;     // command or result
    std::string callback;  // script function to call with the answer; empty: none
    std::string extra;     // its second argument; empty: none
};

constexpr size_t kAdminHeaderBytes = 12;
// Peers refuse frames above this; a larger request is never sent (nor truncated).
constexpr size_t kMaxAdminRequestBytes = 52428800;

std::string buildAdminRequest(const std::string& command, const std::string& callback, const std::string& extra);
// Nothing for an answer shorter than its header or whose lengths exceed its size. A text
// that is not valid UTF-8 comes back empty.
std::optional<AdminTexts> parseAdminAnswer(const uint8_t* data, size_t size);
// A password change: the new password and one zero byte.
std::string buildPasswordChange(const std::string& newPasswordUtf8);

bool isValidUtf8(const std::string& text);
// Callback names the server echoes are looked up, never evaluated: a plain identifier only.
bool isScriptIdentifier(const std::string& name);

} // namespace serveradmin
