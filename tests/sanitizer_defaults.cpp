// Linked into the programs of the sanitized build (-DVISOR_SANITIZE=ON), so
// that every run of them, by the tests or by hand, checks the same way.

extern "C" {

const char *__asan_default_options()
{
    return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}

const char *__ubsan_default_options()
{
    return "print_stacktrace=1";
}

// libdbus keeps the session-bus connection that SDL opens in SDL_Init until
// the process ends. Matched by library, never by the viewer's own code.
const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
}
