// ThreadSanitizer cannot see inside libpulse (not instrumented): its own locks and atomics
// order the memory it shares between its threads, and the sanitizer reports them as races.
// Reports whose stacks run through libpulse's libraries are suppressed; everything the
// capture layer and the sound session do on their own threads stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpulsecommon-16.1.so\n"
           "race:libpulse.so.0\n"
           "race:libpulse-simple.so.0\n";
}
