#pragma once
// Names the calling thread, as ps, top, perf and /proc/PID/task/TID/comm show it: the
// daemon's threads are told apart in profiles. At most 15 characters are kept.

#include <pthread.h>

inline void nameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}
