#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/CodePage.h"
#include "support/LinkOpener.h"
#include "support/Log.h"

extern char** environ;

namespace varnelle {

namespace {
// Openers started and not yet ended. A link asked for while kMaxLinkOpeners run is not opened:
// a flood of chat commands must not start a flood of processes, and nobody waits for a slot.
std::atomic<int> runningOpeners{0};

struct OpenerSlot {
    bool taken = false;
    OpenerSlot() {
        int running = runningOpeners.load();
        while (running < kMaxLinkOpeners) {
            if (runningOpeners.compare_exchange_weak(running, running + 1)) {
                taken = true;
                return;
            }
        }
    }
    ~OpenerSlot() {
        if (taken) --runningOpeners;
    }
    OpenerSlot(const OpenerSlot&) = delete;
    OpenerSlot& operator=(const OpenerSlot&) = delete;
};
}  // namespace

void OpenLink(const std::string& link) {
    try {
        OpenerSlot slot;
        if (!slot.taken) {
            WriteLog("qq - link not opened: " + std::to_string(kMaxLinkOpeners) +
                     " link openers are still running");
            return;
        }
        const char* configured = std::getenv("VARNELLE_LINK_OPENER");
        std::string program = configured != nullptr && *configured != '\0' ? configured : "xdg-open";
        std::string arg = LocalToUtf8(link);
        char* argv[] = {program.data(), arg.data(), nullptr};

        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // The opener may start a long-lived browser: it must not keep our sockets or files open.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return;
        // Reaped in the background so that the caller never waits for the opener; its slot is
        // given back once it has ended.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            --runningOpeners;
        }).detach();
        slot.taken = false;
    } catch (...) {
        // Opening a link is best effort; its failure is not looked at.
    }
}

}  // namespace varnelle
