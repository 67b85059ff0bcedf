// The sanitizers' settings that a sanitized build of the tool starts with,
// whoever runs it: a refused allocation comes back as null, as malloc
// promises, so that the tool's own handling of it is what runs; every
// report ends the run, with its stack.  ASAN_OPTIONS and UBSAN_OPTIONS
// still override each setting.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=0";
}

extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
