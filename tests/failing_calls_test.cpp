// Makes the Nth call of each of fopen, fread, fwrite, fflush, fclose and
// malloc fail, for every N until a run no longer reaches a failure, in both
// jobs.  Every run must end either in full success or in one of the tool's
// documented failures: one fitting message (or none), status 255, no
// "created" line, nothing on standard error, and every input as it was.
//
// TAMLIX_FAIL_SHIM names the shared library that makes the calls fail.
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

const std::string LEAD = "From: game\r\n\r\n";
const std::string GAME = container(LEAD, "10 PRINT \"HI\"\r\n");
const std::string NEW = "20 GOTO 10\r\n";

struct Job {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inputs;
    std::string output;
    std::string written; // the output's content after a successful run
};

// Names longer than a short string's inline room, so that any code that
// copies them into strings has to ask malloc for memory.
const std::string SOURCE = "the-game-container.cob";
const std::string PAYLOAD_FILE = "the-new-payload.bin";

const Job JOBS[] = {
    {"extract",
     {SOURCE, "the-extracted-payload.bin"},
     {SOURCE},
     "the-extracted-payload.bin",
     "10 PRINT \"HI\"\r\n"},
    {"pack",
     {SOURCE, PAYLOAD_FILE, "-c"},
     {SOURCE, PAYLOAD_FILE},
     SOURCE + ".cob",
     container(LEAD, NEW)},
};

// The failures a failing call of FUNCTION may lead to in JOB.
std::set<std::string> outcomes_of(const std::string& function, const Job& job)
{
    std::set<std::string> messages;
    for (const std::string& input : job.inputs) {
        if (function == "fopen" || function == "malloc")
            messages.insert(not_found(input));
        if (function == "fread")
            messages.insert(cannot_read(input));
    }
    if (function != "fread")
        messages.insert(cannot_write(job.output));
    if (function == "malloc")
        messages.insert(""); // out of memory is reported by the status alone
    return messages;
}

Options failing(const std::string& function, int call, const fs::path& log)
{
    const char* shim = std::getenv("TAMLIX_FAIL_SHIM");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized tool wants its runtime first; the shim must come before it.
    const std::string asan_options =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return {"",
            "C",
            {{"LD_PRELOAD", shim != nullptr ? shim : ""},
             {"TAMLIX_FAIL", function + " " + std::to_string(call)},
             {"TAMLIX_FAIL_LOG", log.string()},
             {"ASAN_OPTIONS", asan_options}}};
}

class FailingCalls : public testing::TestWithParam<const char*> {};

TEST_P(FailingCalls, EndInSuccessOrADocumentedFailure)
{
    ASSERT_NE(std::getenv("TAMLIX_FAIL_SHIM"), nullptr) << "TAMLIX_FAIL_SHIM names no shim";
    const std::string function = GetParam();
    for (const Job& job : JOBS) {
        const std::set<std::string> allowed = outcomes_of(function, job);
        int failed_runs = 0;
        for (int call = 1;; call++) {
            ASSERT_LT(call, 10000) << "the calls never run out";
            Scratch scratch;
            write_file(scratch.folder() / SOURCE, GAME);
            write_file(scratch.folder() / PAYLOAD_FILE, NEW);
            const Files inputs = snapshot(scratch.folder());
            const fs::path log = scratch.logs() / "calls.log";

            const Outcome outcome = run_tool(scratch, job.args, failing(function, call, log));

            const std::string calls = read_file(log);
            ASSERT_EQ(calls.rfind("loaded\n", 0), 0u) << "the shim was not loaded";
            const bool injected = calls.find("failed ") != std::string::npos;
            SCOPED_TRACE(job.name + (" with call " + std::to_string(call)) + " of " + function +
                         (injected ? " failing" : " not reached"));
            EXPECT_EQ(outcome.err, "");
            Files after = snapshot(scratch.folder());
            if (outcome.status == 0) {
                EXPECT_EQ(outcome.out, BANNER + created(job.output));
                EXPECT_EQ(after[job.output], "file " + job.written);
            } else {
                EXPECT_EQ(outcome.status, FAILED);
                ASSERT_EQ(outcome.out.rfind(BANNER, 0), 0u) << outcome.out;
                EXPECT_EQ(allowed.count(outcome.out.substr(BANNER.size())), 1u) << outcome.out;
            }
            after.erase(job.output);
            EXPECT_EQ(after, inputs) << "an input changed, or another file appeared";
            if (!injected) {
                EXPECT_EQ(outcome.status, 0) << "a run with no failing call must succeed";
                break;
            }
            failed_runs++;
        }
        std::cout << "[ injected ] " << job.name << ": " << failed_runs << " runs with a failing "
                  << function << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingCalls,
                         testing::Values("fopen", "fread", "fwrite", "fflush", "fclose", "malloc"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

} // namespace
