// Reader hosts as child processes (Linux): the host's standard input and output are one end of a
// socket pair, so a write to a host that has gone fails instead of raising SIGPIPE.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cards/host/HostBinding.h"
#include "support/ExeDir.h"

extern char** environ;

namespace varnelle::host {

namespace {
using namespace std::chrono_literals;

// How long a host gets to free its instance and exit once its stream is closed, and to be gone
// once its stream has failed, before it is ended.
constexpr auto kExitBound = 1000ms;

std::string Describe(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

class HostProcess final : public IHostProcess {
public:
    HostProcess(pid_t pid, int fd) : pid_(pid), stream_(fd, fd, true) {}
    ~HostProcess() override {
        if (reaped_) return;
        stream_.ShutdownWrite();
        Wait(kExitBound);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    IByteStream& Stream() override { return stream_; }

    void Kill() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    std::string Ended() override { return Describe(Wait(kExitBound)); }

private:
    // Waits up to bound for the host to end, then ends it; its exit status.
    int Wait(std::chrono::milliseconds bound) {
        if (reaped_) return status_;
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        if (got == 0) {
            ::kill(pid_, SIGKILL);
            while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        reaped_ = true;
        status_ = status;
        return status;
    }

    pid_t pid_;
    FdStream stream_;
    std::mutex lock_;  // Kill against the reaping: a reaped pid is never signalled
    bool reaped_ = false;
    int status_ = 0;
};
}  // namespace

std::unique_ptr<IHostProcess> StartHostProcess(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& readerName) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw CardError(readerName + ": the reader host cannot be started (" + std::strerror(errno) + ")");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Nothing else of the client's (its listening socket above all) reaches the host.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The client's threads block its stop signals; the host starts with none blocked and the
    // default dispositions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        throw CardError(readerName + ": the reader host " + program + " cannot be started (" +
                        std::strerror(error) + ")");
    }
    return std::make_unique<HostProcess>(pid, fds[0]);
}

HostLauncher ReaderHostLauncher(char reader) {
    const std::string name = std::string("reader ") + static_cast<char>(reader - 'a' + 'A');
    return [reader, name]() {
        const std::string dir = ExecutableDirectory();
        return StartHostProcess(dir + "varnelle-reader-host", {std::string(1, reader), dir}, name);
    };
}

}  // namespace varnelle::host
