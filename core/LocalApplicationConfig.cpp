// The configuration store: which file is used, and the locked accessors.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Utilities.h"

namespace {
// Picks the settings file once, then serves reads and writes of it through accessors that hold
// configMutex, directly or through an overload. Until initializeAndLoadConfig has run, config is
// null: reads give the default or false, and writes fail. configPath is the file reported to the
// user, while flushing and temp clean-up work on writtenConfigFile; the two differ when an ini
// beside the executable is used. The mutex is not recursive, so flushOwnerOnly and
// removeLeftoverConfigTemps rely on the caller's lock and must not call a locking accessor.
void prepareConfig(wxFileConfig& config)
{
    // Saved device passwords live in this file: owner only, whatever the process umask.
    config.SetUmask(0077);
    // Values are data, never expanded: a server name holding "$HOME" stays as it is.
    config.SetExpandEnvVars(false);
}

void warnIfUnreadable(const wxString& path)
{
    if (wxFileExists(path) && ::access(path.utf8_str(), R_OK) != 0)
        wxLogError("Configuration file %s cannot be read (%s), using defaults", path, std::strerror(errno));
    else if (wxDirExists(path))
        wxLogError("Configuration file %s is a directory, using defaults", path);
}
}

void LocalApplication::initializeAndLoadConfig()
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!configPath.empty()) {
        wxFileName name(configPath);
        // A relative path is made absolute here, so later saves still reach the same file if the
        // working directory changes: ./a.ini started in /home/u becomes /home/u/a.ini.
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        configPath = name.GetFullPath();
        warnIfUnreadable(configPath);
        // Passed as the local file, the third argument, so the same file is both read and written;
        // no global file is used.
        config = std::make_unique<wxFileConfig>("", "", configPath, "", wxCONFIG_USE_LOCAL_FILE);
        writtenConfigFile = configPath;
        prepareConfig(*config);
        wxLogMessage("Using config at %s", configPath);
        removeLeftoverConfigTemps();
        return;
    }
    wxFileName besideExe(wxStandardPaths::Get().GetExecutablePath());
    besideExe.SetName(kAppName);
    besideExe.SetExt("ini");
    if (besideExe.FileExists()) {
        configPath = besideExe.GetFullPath();
        // Passed as the global file, the fourth argument: its entries are only read, as a base
        // that the per-user file's entries override.
        config = std::make_unique<wxFileConfig>("", "", "", configPath, wxCONFIG_USE_LOCAL_FILE);
        // Changes go to the per-user file of the executable's own name.
        writtenConfigFile = wxFileConfig::GetLocalFileName(wxTheApp ? wxTheApp->GetAppName() : wxString(kAppName));
        prepareConfig(*config);
        wxLogMessage("Found config in executable path, using %s", configPath);
        removeLeftoverConfigTemps();
        return;
    }
    config = std::make_unique<wxFileConfig>(kAppName, "", "", "",
                                            wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    prepareConfig(*config);
    configPath = wxFileConfig::GetLocalFileName(kAppName);
    writtenConfigFile = configPath;
    warnIfUnreadable(configPath);
    wxLogMessage("Using config at %s", configPath);
    removeLeftoverConfigTemps();
}

bool LocalApplication::flushOwnerOnly(wxFileConfig& cfg)
{
    // The toolkit's rewrite keeps the old file's permission bits; a file made earlier with
    // wider rights is narrowed first, so the new one is owner-only from its first byte.
    struct stat st {};
    const wxScopedCharBuffer file = writtenConfigFile.utf8_str();
    // Mode 0644 has bits in 077, so it becomes 0644 & 0700 = 0600, while 0600 is left alone.
    // Devices and other non-regular files are not touched.
    if (!writtenConfigFile.empty() && ::stat(file, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(file, st.st_mode & 0700);
    // Cleared so that a failure without an error code reads as "write failed" instead of showing a
    // stale error from an earlier call.
    errno = 0;
    if (cfg.Flush())
        return true;
    const int err = errno;
    wxLogError("Configuration file %s could not be written (%s)", writtenConfigFile,
               err ? std::strerror(err) : "write failed");
    return false;
}

void LocalApplication::removeLeftoverConfigTemps()
{
    // An interrupted save leaves the toolkit's temporary file beside the configuration:
    // the file's name and six letters or digits. Only our own regular files go.
    if (writtenConfigFile.empty())
        return;
    wxFileName target(writtenConfigFile);
    const std::string dir(target.GetPath().utf8_str());
    const std::string stem(target.GetFullName().utf8_str());
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    while (dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        // For app.ini, 7 characters, only 13-character names starting with app.ini go on, such as
        // app.iniA1b2C3; app.ini.bak12 has the length too but fails the next test on its dot.
        if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0)
            continue;
        if (!std::all_of(name.begin() + long(stem.size()), name.end(), [](char c) { return std::isalnum(uint8_t(c)); }))
            continue;
        const std::string full = dir + "/" + name;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link with a matching name is not followed
        // and fails the regular-file test.
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && ::unlink(full.c_str()) == 0)
            wxLogMessage("Removed %s, left over from an interrupted settings save", full);
    }
    ::closedir(d);
}

bool LocalApplication::flushConfig()
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config && flushOwnerOnly(*config);
}

// A false result can mean that only the save failed; the value is then already in memory, and
// later reads return it.
bool LocalApplication::configWriteString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, value))
        return false;
    return flushOwnerOnly(*config);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, value))
        return false;
    return flushOwnerOnly(*config);
}

bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->Write(key, static_cast<long>(value)))
        return false;
    return !flush || flushOwnerOnly(*config);
}

bool LocalApplication::configReadString(const wxString& key, wxString& out)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config && config->Read(key, &out);
}

// out is set even when the result is false; the result tells whether the key was found.
bool LocalApplication::configReadString(const wxString& key, wxString& out, const wxString& def)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config) {
        out = def;
        return false;
    }
    return config->Read(key, &out, def);
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& def)
{
    wxString out;
    configReadString(key, out, def);
    return out;
}

bool LocalApplication::configReadLong(const wxString& key, long& out, long def)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config) {
        out = def;
        return false;
    }
    return config->Read(key, &out, def);
}

long LocalApplication::configReadLong(const wxString& key, long def)
{
    long out = def;
    configReadLong(key, out, def);
    return out;
}

int LocalApplication::configReadInt(const wxString& key, int def)
{
    // Where long has 64 bits, a stored 4294967295 is returned as -1 and 4294967297 as 1.
    long value = configReadLong(key, def);
    // Values beyond the int range keep their low 32 bits.
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(value) & 0xFFFFFFFFul));
}

bool LocalApplication::configReadBool(const wxString& key, bool def)
{
    // Read as text so that parseBoolSetting decides which spellings count; def serves both a
    // missing key and the parser. The lock covers only the read, as parsing works on a copy.
    wxString text;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        if (!config || !config->Read(key, &text))
            return def;
    }
    return parseBoolSetting(text, def);
}

// A missing group counts as success with no names; false means only that no configuration is
// loaded. Names in subgroups are not listed.
bool LocalApplication::configEntryNames(const wxString& group, std::vector<wxString>& names)
{
    std::lock_guard<std::mutex> lock(configMutex);
    names.clear();
    if (!config)
        return false;
    // Entering a missing group would create it (and write it out with the next flush).
    if (!config->HasGroup(group))
        return true;
    // The current path is shared by every user of config, and relative keys resolve against it, so
    // it is put back before the lock goes.
    const wxString previous = config->GetPath();
    config->SetPath(group);
    wxString name;
    long index = 0;
    for (bool more = config->GetFirstEntry(name, index); more; more = config->GetNextEntry(name, index))
        names.push_back(name);
    config->SetPath(previous);
    return true;
}

bool LocalApplication::configDeleteEntry(const wxString& key)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->DeleteEntry(key, true))
        return false;
    config->Flush();
    return true;
}
