// Running the tool with the preloaded shim of failing_calls.cpp, which the
// build names as TAMLIX_FAIL_SHIM, for the tests that make its calls fail
// or send it a signal in the middle of a run.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

// Options that preload the shim, with SETTINGS (TAMLIX_FAIL,
// TAMLIX_INTERRUPT, ...) for it.
inline Options with_shim(const std::vector<std::pair<std::string, std::string>>& settings)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized tool wants its runtime first; the shim must come before it.
    const std::string asan_options =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    Options options;
    options.environment = {{"LD_PRELOAD", TAMLIX_FAIL_SHIM}, {"ASAN_OPTIONS", asan_options}};
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
}
