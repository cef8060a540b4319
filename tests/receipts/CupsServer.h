#pragma once
// A CUPS scheduler of the test's own: config, spool and socket in a temp folder, CUPS_SERVER
// pointing at it for this process. Queues are raw queues whose backend writes each job to a
// file, so the job's PDF is exactly what the client sent. (A raw queue on a file: device runs
// no program at all and writes nothing, hence the small backend.)
#include <cups/cups.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/TempDir.h"

extern char** environ;

namespace varnelle::testing {

inline std::string RunCommand(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(("{ " + command + "; } 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class CupsServer {
public:
    CupsServer() {
        const auto root = dir_.path();
        for (const char* sub : {"conf", "spool", "cache", "state", "log", "bin/backend"})
            std::filesystem::create_directories(root / sub);
        for (const char* sub : {"filter", "daemon", "cgi-bin", "monitor", "notifier", "driver"})
            std::filesystem::create_directory_symlink(std::filesystem::path("/usr/lib/cups") / sub, root / "bin" / sub);
        // Owned by root and private to it, so the scheduler runs it as root: it may write anywhere.
        const auto backend = root / "bin" / "backend" / "capture";
        WriteFile(backend,
                  "#!/bin/sh\n"
                  "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"File capture\"'; exit 0; fi\n"
                  "out=\"${DEVICE_URI#capture:}\"\n"
                  "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\"; else cat > \"$out.part\"; fi\n"
                  "mv \"$out.part\" \"$out\"\n");
        std::filesystem::permissions(backend, std::filesystem::perms::owner_all);
        const std::string r = root.string();
        WriteFile(root / "conf" / "cups-files.conf",
                  "User lp\nGroup lp\nServerRoot " + r + "/conf\nRequestRoot " + r +
                      "/spool\nTempDir " + r + "/spool\nCacheDir " + r + "/cache\nStateDir " + r +
                      "/state\nServerBin " + r + "/bin\nDataDir /usr/share/cups\nAccessLog " + r +
                      "/log/access_log\nErrorLog " + r + "/log/error_log\nPageLog " + r + "/log/page_log\n");
        socket_ = r + "/cups.sock";
        WriteFile(root / "conf" / "cupsd.conf",
                  "Listen " + socket_ +
                      "\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                      "MaxJobs 0\nPreserveJobHistory Yes\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        setenv("CUPS_SERVER", socket_.c_str(), 1);
        cupsSetServer(socket_.c_str());  // in case this thread has asked CUPS before
        const std::string conf = r + "/conf/cupsd.conf", files = r + "/conf/cups-files.conf";
        const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
        posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
        for (int i = 0; i < 200 && RunCommand("lpstat -r").find("is running") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~CupsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    bool Running() { return RunCommand("lpstat -r").find("is running") != std::string::npos; }

    // A raw queue writing each job to <temp>/<name>.pdf, made the default.
    std::filesystem::path AddQueue(const std::string& name) {
        const auto out = dir_.path() / (name + ".pdf");
        RunCommand("lpadmin -p " + name + " -E -v capture:" + out.string() + " -m raw && lpadmin -d " + name);
        return out;
    }
    void RemoveQueue(const std::string& name) { RunCommand("lpadmin -x " + name); }

    // Jobs the queue has had, finished or not.
    int JobCount(const std::string& queue) {
        const std::string out = RunCommand("lpstat -W all -o " + queue);
        int lines = 0;
        for (char c : out) lines += c == '\n';
        return lines;
    }
    // Waits until no job of the queue is pending; false on timeout.
    bool WaitIdle(const std::string& queue, int timeoutMs = 15000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (RunCommand("lpstat -o " + queue).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = 0;
};

}  // namespace varnelle::testing
