/*
 * Creates or adopts a directory or FIFO at a fixed path and probes whether a local socket has a
 * listener. Both makers follow one sequence: create, accept an existing entry, check its type and
 * owner, then open it and set the mode through the descriptor.
 */
#include "ipc/SafeTmpPaths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Checks what lstat finds at path: the expected type, owned by us, not a link.
bool ownedAs(const std::string& path, mode_t type)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if ((st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid()) {
        // lstat succeeded, so errno would otherwise hold an unrelated earlier value for a caller
        // that reports it.
        errno = EPERM;
        return false;
    }
    return true;
}
}

bool makeOwnedDirectory(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (!ownedAs(path, S_IFDIR))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The sticky bit keeps other users from removing or replacing our socket.
    int rc = ::fchmod(fd, mode | S_ISVTX);
    ::close(fd);
    return rc == 0;
}

bool makeOwnedFifo(const std::string& path, mode_t mode)
{
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return false;
    if (!ownedAs(path, S_IFIFO))
        return false;
    // Opening for both reading and writing lets the call return on Linux without waiting for a
    // peer.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The mode given to mkfifo is narrowed by the umask and ignored for an existing FIFO; fchmod
    // sets it exactly in both cases.
    int rc = ::fchmod(fd, mode);
    ::close(fd);
    return rc == 0;
}

bool socketIsLive(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A socket file left behind without a listener refuses the connection, so it counts as not
    // live.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return live;
}
