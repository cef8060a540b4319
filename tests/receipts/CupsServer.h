#pragma once
// A CUPS scheduler of the test's own: config, spool and socket in a temp folder, CUPS_SERVER
// pointing at it for this process. Each queue's backend writes each job to a file: on a raw queue
// that is exactly the PDF the client sent, on a queue with a driver (PPD) what the driver's
// filters made of it. (A raw queue on a file: device runs no program at all and writes nothing,
// hence the small backend.)
#include <cups/cups.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
            std::filesystem::create_directory_symlink(std::filesystem::path("/usr/lib/cups") / sub,
                                                      root / "bin" / sub);
        // Owned by root and private to it, so the scheduler runs it as root: it may write anywhere.
        const auto backend = root / "bin" / "backend" / "capture";
        WriteFile(backend,
                  "#!/bin/sh\n"
                  "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"File capture\"'; exit 0; fi\n"
                  "out=\"${DEVICE_URI#capture:}\"\n"
                  "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\"; else cat > \"$out.part\"; fi\n"
                  "cp \"$out.part\" \"$out.job$1\"\n"
                  "mv \"$out.part\" \"$out\"\n");
        std::filesystem::permissions(backend, std::filesystem::perms::owner_all);
        const std::string r = root.string();
        WriteFile(root / "conf" / "cups-files.conf",
                  "User lp\nGroup lp\nServerRoot " + r + "/conf\nRequestRoot " + r + "/spool\nTempDir " + r +
                      "/spool\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nServerBin " + r +
                      "/bin\nDataDir /usr/share/cups\nAccessLog " + r + "/log/access_log\nErrorLog " + r +
                      "/log/error_log\nPageLog " + r + "/log/page_log\n");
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

    // A queue writing each job to <temp>/<name>.pdf, and a copy to <name>.pdf.job<id>, made the
    // default: raw, or driven by the PPD file given.
    std::filesystem::path AddQueue(const std::string& name, const std::string& ppd = "") {
        const auto out = dir_.path() / (name + ".pdf");
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().starts_with(name + ".pdf.job"))
                std::filesystem::remove(e.path());
        const std::string model = ppd.empty() ? " -m raw" : " -P " + ppd;
        RunCommand("lpadmin -p " + name + " -E -v capture:" + out.string() + model + " && lpadmin -d " +
                   name);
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
    // The newest job of the scheduler's queues, 0 when none. (Removing a queue drops its jobs,
    // and job numbers go on: AddQueue clears the copies a queue of the same name left.)
    int LastJob() {
        cups_job_t* jobs = nullptr;
        const int n = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        int last = 0;
        for (int i = 0; i < n; ++i) last = std::max(last, jobs[i].id);
        cupsFreeJobs(n, jobs);
        return last;
    }
    // An attribute of a job as the scheduler holds it ("media": "iso_a5_148x210mm"), empty when
    // the job has none.
    std::string JobAttribute(int job, const char* name) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        std::string value;
        if (ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/")) {
            if (ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO)) {
                char buf[1024];
                ippAttributeString(a, buf, sizeof buf);
                value = buf;
            }
            ippDelete(response);
        }
        return value;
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
