#pragma once
// The guest checkers' report lines: "ok: ..." or "FAIL: ...", one a check, flushed at once
// so the host sees how far a checker got even when it hangs later.
#include <cstdint>
#include <cstdio>
#include <string>

inline int checkFailures = 0;

inline void check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok:" : "FAIL:", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++checkFailures;
}

// A FourCC as text, unprintable bytes as '?'.
inline std::string fourccText(uint32_t f)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}
