// Runs an outside program from an argument list (no shell), capturing its output,
// with a time limit.
#pragma once
#include <string>
#include <vector>

namespace velmora::core {

struct ProcessResult {
    enum class Outcome { Exited, NotFound, TimedOut, StartFailed };
    Outcome outcome = Outcome::Exited;
    int status = 0;        // exit status (negative signal number when killed by one)
    int start_errno = 0;   // errno of a failed start
    std::string out;
    std::string err;
};

// `argv[0]` is looked up on PATH when it has no slash. The child is killed when
// `timeout_seconds` pass.
ProcessResult run_process(const std::vector<std::string> &argv, double timeout_seconds);

}  // namespace velmora::core
