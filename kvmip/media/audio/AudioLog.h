#pragma once
// Where the sound code's log lines go: the viewer hands in the application's log.
#include <functional>
#include <string>

enum class AudioLogLevel { Error, Message };
using AudioLogFunction = std::function<void(AudioLogLevel, const std::string&)>;
