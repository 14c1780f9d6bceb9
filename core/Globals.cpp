/*
 * Defines the process-wide state with its default values and adjusts it for Android. Code that
 * reads the pipe paths or the Android flag must run after initIPCPaths, which may replace them.
 */
#include "core/Globals.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace globals {
int exitCode = 0;
bool consoleMode = false;
bool android = false;
std::string ipcRequestPipePath = "/tmp/qxclient";
std::string ipcResponsePipePath = "/tmp/qxclient_response";
std::string ipcSocketDir = "/tmp/qxclient_ipc";
std::string ipcSocketPath = "/tmp/qxclient_ipc/socket";
std::string invocationName = kAppName;
std::string shortInvocationName = kAppName;
}

void initIPCPaths()
{
    struct utsname name {};
    if (uname(&name) != 0) {
        int err = errno;
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults\n", err, std::strerror(err));
        // The defaults stay in force and the Android flag stays false.
        return;
    }
    std::string version = name.version;
    for (char& c : version)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct stat st {};
    // Either sign is enough: the word in the upper-cased version text, whatever its original case,
    // or an existing /data/data directory.
    globals::android = version.find("ANDROID") != std::string::npos
        || (stat("/data/data", &st) == 0 && S_ISDIR(st.st_mode));
    if (globals::android) {
        globals::ipcRequestPipePath = "/data/data/qxclient_ipc";
        globals::ipcResponsePipePath = "/data/data/qxclient_ipc_response";
    }
}
