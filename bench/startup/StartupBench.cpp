// Start-up of the client against a minimal Qt WebEngine program loading the same page, in one
// run: time from process start to the first page loaded, and the peak memory of the whole process
// tree (the sum of each process's own peak resident size, VmHWM, sampled from /proc every 10 ms).
//
// usage: bench_startup CLIENT MINIMAL PAGE [REPETITIONS]
//   CLIENT is the varnelle executable; its folder is copied to a temporary one with settings
//   that open PAGE. MINIMAL is minimal_browser. Both report "first-page-loaded" on stderr.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Each repetition launches both programs one after the other with their stderr on a pipe, and
// waits for the marker text while polling the process tree for memory. A run yields one Sample,
// and main collects these into four lists, prints a row per repetition and compares the medians as
// client divided by minimal. The temporary folder and the environment variables must be ready
// before the first launch, because both programs load the page copied there and inherit the
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
    // Stays negative until the marker is seen, which is how main recognises a failed launch or a
    // timeout.
    double loadMs = -1;
    double peakMiB = 0;
};

std::map<int, int> ParentsOfAll() {
    std::map<int, int> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The process name sits in parentheses and may itself hold spaces or parentheses, so the
        // last one is sought: in "42 (a) b) S 7" the rest starts at "S 7" and gives parent 7. A
        // process that ended meanwhile leaves an empty text and is skipped.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    return parent;
}

std::vector<int> Tree(int root) {
    const auto parent = ParentsOfAll();
    std::vector<int> tree{root};
    // The list grows while it is walked, so it is indexed rather than iterated. With root 10, 20 a
    // child of 10 and 30 a child of 20, it becomes 10, 20, 30.
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

// Gives 0 when the process has gone or has no such line, so callers must keep the earlier reading
// themselves.
long HighWaterKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

Sample RunOnce(const std::string& exe, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argStore, which must stay unchanged until the spawn.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) return {};
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    Sample s;
    std::map<int, long> peaks;
    std::string text;
    // Until the marker arrives only the 60-second limit ends the loop. A page loaded at 800 ms
    // ends it at about 2300 ms.
    auto settleUntil = Clock::time_point::max();
    const auto giveUp = start + std::chrono::seconds(60);
    while (Clock::now() < std::min(settleUntil, giveUp)) {
        pollfd p{out[0], POLLIN, 0};
        // The 10 ms timeout also paces the memory sampling; output on stderr wakes it sooner.
        if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<size_t>(n));
            // The whole text so far is searched, since the marker may be split between two reads.
            if (s.loadMs < 0 && text.find("first-page-loaded") != std::string::npos) {
                s.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // Memory keeps rising briefly after the load event (painting, the renderer).
                settleUntil = Clock::now() + std::chrono::milliseconds(1500);
            }
        }
        // The maximum keeps the last peak of a child that has exited and now reads as 0.
        for (int child : Tree(pid)) peaks[child] = std::max(peaks[child], HighWaterKiB(child));
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Allows about 5 seconds (200 times 25 ms) for a normal exit. Once this loop has reaped the
    // process, the next waitpid returns -1, not 0, so no SIGKILL follows.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    // Pages shared between processes count once in each, and the peaks need not coincide.
    long total = 0;
    for (const auto& [child, kib] : peaks) total += kib;
    s.peakMiB = static_cast<double>(total) / 1024.0;
    return s;
}

double Median(std::vector<double> v) {
    // Sorts its own copy. An even count takes the upper middle value: 10, 20, 30, 40 gives 30.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A port that nobody holds now, on 127.0.0.1.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel to choose one; getsockname then reads it
    // back. A failure returns 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CLIENT MINIMAL PAGE [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const fs::path client = fs::absolute(argv[1]);
    const std::string minimal = fs::absolute(argv[2]).string();
    const fs::path page = fs::absolute(argv[3]);
    const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
    setenv("VARNELLE_REPORT_FIRST_LOAD", "1", 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // The client's folder, as installed, with settings that open the page.
    char templ[] = "/tmp/varnelle-bench-startup.XXXXXX";
    const fs::path dir = mkdtemp(templ);
    for (const auto& e : fs::directory_iterator(client.parent_path())) {
        const std::string name = e.path().filename().string();
        // Matching ".so" anywhere also takes versioned names such as libx.so.6. Subfolders are not
        // copied.
        if (e.is_regular_file() && (e.path() == client || name.find(".so") != std::string::npos))
            fs::copy_file(e.path(), dir / name);
    }
    fs::copy_file(page, dir / "page.html");
    const std::string pageUrl = "file://" + (dir / "page.html").string();
    const int port = FreePort();
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the client starts.
    std::ofstream(dir / "cliconfig.ini") << "[GlbSet]\nCLIURL=" << pageUrl
                                         << "\nUSERNO=1001\nSYSNAME=bench\nHTTPPORT=" << port
                                         << "\n";
    // The same page with a query of the same shape as the client's start address.
    const std::string minimalUrl = pageUrl + "?usr=1001&clisn=00000000000000000000000000000000"
                                             "&lty=1&port=" + std::to_string(port);
    const std::string clientExe = (dir / client.filename()).string();

    std::vector<double> cLoad, cMem, mLoad, mMem;
    std::printf("%-4s %14s %14s %14s %14s\n", "rep", "client ms", "minimal ms", "client MiB",
                "minimal MiB");
    for (int i = 0; i < reps; ++i) {
        // Alternate the order so neither always runs on a warmer cache.
        Sample c, m;
        if (i % 2 == 0) {
            c = RunOnce(clientExe, {});
            m = RunOnce(minimal, {minimalUrl});
        } else {
            m = RunOnce(minimal, {minimalUrl});
            c = RunOnce(clientExe, {});
        }
        if (c.loadMs < 0 || m.loadMs < 0) {
            std::fprintf(stderr, "a run never reported its first page\n");
            fs::remove_all(dir);
            return 1;
        }
        cLoad.push_back(c.loadMs);
        mLoad.push_back(m.loadMs);
        cMem.push_back(c.peakMiB);
        mMem.push_back(m.peakMiB);
        std::printf("%-4d %14.0f %14.0f %14.1f %14.1f\n", i + 1, c.loadMs, m.loadMs, c.peakMiB,
                    m.peakMiB);
    }
    fs::remove_all(dir);
    const double tl = Median(cLoad) / Median(mLoad), tm = Median(cMem) / Median(mMem);
    std::printf("median %12.0f %14.0f %14.1f %14.1f\n", Median(cLoad), Median(mLoad),
                Median(cMem), Median(mMem));
    // The verdict uses the unrounded ratio: 1.204 prints as 1.20x yet is NOT MET. A missed target
    // still exits with 0.
    std::printf("ratio start-to-first-page %.2fx (target <= 1.20x) %s\n", tl,
                tl <= 1.2 ? "met" : "NOT MET");
    std::printf("ratio peak memory         %.2fx (target <= 1.20x) %s\n", tm,
                tm <= 1.2 ? "met" : "NOT MET");
    return 0;
}
