#pragma once
#include <string>

// Process-wide constants and state set up before the application object exists.

inline constexpr const char* kDisplayName = "Quorvex Client";
inline constexpr const char* kVersion = "6.0.2";
inline constexpr const char* kTagLine = "Use USB devices over a network";
inline constexpr const char* kAppName = "qxui";

namespace globals {
// The value main returns; only control mode changes it.
extern int exitCode;
// Set by main when an argument selects the console application object.
extern bool consoleMode;
// Set by initIPCPaths.
extern bool android;
// Command-interface paths, set by initIPCPaths.
extern std::string ipcRequestPipePath;
extern std::string ipcResponsePipePath;
extern std::string ipcSocketDir;
extern std::string ipcSocketPath;
// argv[0] and its last path component, as the process was invoked.
extern std::string invocationName;
extern std::string shortInvocationName;
}

// Sets the command-interface paths and the Android flag; the first call of main.
void initIPCPaths();
