// Outside programs run from an argument list: output, exit status, time limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/process.h"

using namespace velmora::core;
using Outcome = ProcessResult::Outcome;

namespace {
ProcessResult sh(const char *script, double timeout) { return run_process({"/bin/sh", "-c", script}, timeout); }
}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    const ProcessResult r = sh("echo out; echo err >&2; exit 3", 5.0);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, WaitsForAChildThatClosedItsOutputEarly) {
    // Both pipes close at once; the exit comes later and its status still counts.
    const ProcessResult r = sh("exec >&- 2>&-; sleep 0.2; exit 7", 5.0);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_EQ(r.status, 7);
}

TEST(Process, TimeLimitHoldsWhileOutputIsOpenOrClosed) {
    for (const char *script : {"sleep 5", "exec >&- 2>&-; sleep 5"}) {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = sh(script, 0.3);
        EXPECT_EQ(r.outcome, Outcome::TimedOut) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << script;
    }
}

TEST(Process, SignalsAndMissingPrograms) {
    EXPECT_EQ(sh("kill -9 $$", 5.0).status, -9);
    const ProcessResult missing = run_process({"velmora-no-such-program"}, 5.0);
    EXPECT_EQ(missing.outcome, Outcome::NotFound);
    EXPECT_EQ(run_process({"/dev/null"}, 5.0).outcome, Outcome::StartFailed);
}

TEST(Process, BareNamesAreLookedUpOnThePath) {
    EXPECT_EQ(run_process({"sh", "-c", "exit 4"}, 5.0).status, 4);
    // A name that is on PATH but cannot be run is a failed start, not a missing program.
    char dir[] = "/tmp/velmora-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/velmora-not-executable";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string saved = getenv("PATH");
    setenv("PATH", dir, 1);
    const ProcessResult r = run_process({"velmora-not-executable"}, 5.0);
    setenv("PATH", saved.c_str(), 1);
    unlink(file.c_str());
    rmdir(dir);
    EXPECT_EQ(r.outcome, Outcome::StartFailed);
    EXPECT_EQ(r.start_errno, EACCES);
}
