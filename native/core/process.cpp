// Runs an outside program from an argument list (no shell), capturing its output,
// with a time limit.
#include "core/process.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

extern char **environ;

namespace velmora::core {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `deadline`, rounded up so a wait never ends before it.
long long ms_left(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// A descriptor that becomes readable when the child exits, or -1 where the kernel
// offers none (before Linux 5.3, or refused by a sandbox).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// True once the child is reaped (or cannot be waited for, when someone else reaped it).
bool reaped(pid_t pid, int &wstatus) {
    while (true) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) return true;
        if (done == 0) return false;
        if (errno != EINTR) return true;
    }
}

// Waits for the child's exit until `deadline`; false when the time ran out first.
bool wait_for_exit(pid_t pid, int &wstatus, Clock::time_point deadline) {
    if (reaped(pid, wstatus)) return true;
    int pidfd = open_pidfd(pid);
    auto pause = std::chrono::microseconds(50);
    bool done = false;
    while (!done) {
        const long long left = ms_left(deadline);
        if (left <= 0) break;
        if (pidfd >= 0) {
            pollfd exit_event{pidfd, POLLIN, 0};
            poll(&exit_event, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        } else {
            // No exit notice: short sleeps that grow, so a quick exit is seen quickly.
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
        }
        done = reaped(pid, wstatus);
    }
    close_fd(pidfd);
    return done;
}

// Whether a program path exists, or a bare program name names anything on PATH.
// Machines without the program are the common case (no GPU tool), and asking here is
// much cheaper than a failed spawn.
bool on_search_path(const std::string &name) {
    struct stat info;
    if (name.find('/') != std::string::npos) return stat(name.c_str(), &info) == 0;
    const char *path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    while (true) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (stat(candidate.c_str(), &info) == 0) return true;
        if (end == dirs.size()) return false;
        start = end + 1;
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, double timeout_seconds) {
    ProcessResult result;
    if (!on_search_path(argv[0])) {
        result.outcome = ProcessResult::Outcome::NotFound;
        result.start_errno = ENOENT;
        return result;
    }
    Pipe out, err;
    if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
        result.outcome = ProcessResult::Outcome::StartFailed;
        result.start_errno = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // The host ignores SIGPIPE and SIGXFSZ for itself; the child gets their default
    // actions back, as with the host's own subprocesses.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    sigaddset(&restored, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_fd(out.fd[1]);
    close_fd(err.fd[1]);
    if (rc != 0) {
        result.outcome = rc == ENOENT ? ProcessResult::Outcome::NotFound : ProcessResult::Outcome::StartFailed;
        result.start_errno = rc;
        return result;
    }

    // Bounded so the deadline stays representable (a NaN or negative limit is no time at all).
    const double limit = timeout_seconds > 0 ? std::min(timeout_seconds, 1e9) : 0.0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    bool timed_out = false;
    char buffer[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const long long left = ms_left(deadline);
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int &fd = i == 0 ? out.fd[0] : err.fd[0];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(fd);
            }
        }
    }
    int wstatus = 0;
    // Output is closed; the child may still be finishing. Wait, within the time left.
    if (timed_out || !wait_for_exit(pid, wstatus, deadline)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        result.outcome = ProcessResult::Outcome::TimedOut;
        return result;
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return result;
}

}  // namespace velmora::core
