#pragma once
// Creating the command interface's files at fixed paths under /tmp without being fooled by
// what another user planted there: no links are followed and nothing owned by someone else
// is trusted.
#include <string>
#include <sys/types.h>

// A directory at path owned by this user with the given mode (made when missing).
bool makeOwnedDirectory(const std::string& path, mode_t mode);
// A FIFO at path owned by this user with the given mode (made when missing; a stale FIFO
// of ours is reused).
bool makeOwnedFifo(const std::string& path, mode_t mode);
// True when a process accepts connections on the local socket at path.
bool socketIsLive(const std::string& path);
