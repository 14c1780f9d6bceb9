#pragma once
// The toolkit's logging creates its locks, its per-thread records and its table of component
// levels the first time any thread checks a level, logs or flushes. Our worker threads log
// (a transport's end of transfer, a driver's failures), so whichever of them came first
// would create those objects. The creation itself is guarded, but the toolkit reads the
// guard with a plain load the race checker cannot see, so every later thread's use of the
// lock shows up as a race with the thread that created it, and a real race elsewhere on the
// same path would hide behind it. Creating them on the main thread before any other thread
// starts gives every thread a happens-before edge the checker sees (the thread's start).

// Creates the toolkit's lazily built logging state on the calling thread. Logs nothing, and
// leaves the active log target as it found it (none stays none, so the toolkit may still
// make its default one later). Call it from the main thread before starting any thread.
void prepareLoggingBeforeThreads();
