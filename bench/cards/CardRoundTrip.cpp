// Round trip of a reader A read through the real endpoint, against an unknown command in the same
// run: a new loopback connection per request, the two kinds interleaved, logging on. Reader A uses
// an instant driver, loaded in-process and then run in a reader host, so the difference of the
// medians is what a card command adds on its way through the adapter, its worker thread and each
// binding. The target holds for the reader host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cards/DriverLibrary.h"
#include "cards/host/HostBinding.h"
#include "core/ClientCore.h"
#include "support/ExeDir.h"

namespace {

// One request on a new connection; the time from connect to the server's close, in microseconds.
// Negative when the exchange failed or the reply is not what was asked for.
double RoundTrip(int port, const std::string& request, const char* mustContain) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string reply;
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto end = std::chrono::steady_clock::now();
    if (!ok || reply.find(mustContain) == std::string::npos) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The medians of a card read and of an unknown command, with reader A bound by elec.
struct Medians {
    double card = 0, none = 0, cardP90 = 0, noneP90 = 0;
    int failures = 0;
};

Medians Measure(varnelle::ElecFactory elec, int count) {
    Medians m;
    // The client's core as the window assembles it, with the binding under test for reader A.
    varnelle::TClientCore::Options options;
    options.ElecReaderFactory = std::move(elec);
    varnelle::TClientCore core(std::move(options));
    core.StartHttpServer(0);
    const int port = core.BoundPort();
    const std::string card = "GET /?callback=cb&td=cyicr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string none = "GET /?callback=cb&td=none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The card reply carries the first file text; the other carries code 0 and empty texts.
    const char* cardMark = "6217000010001234";
    const char* noneMark = "cb(";

    for (int i = 0; i < 200; ++i) {  // warm-up: threads, caches, the driver loaded
        RoundTrip(port, card, cardMark);
        RoundTrip(port, none, noneMark);
    }
    std::vector<double> cardTimes, noneTimes;
    for (int i = 0; i < count; ++i) {
        // Alternate which kind goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            const bool isCard = (k == 0) == (i % 2 == 0);
            const double us = isCard ? RoundTrip(port, card, cardMark) : RoundTrip(port, none, noneMark);
            if (us < 0) {
                ++m.failures;
            } else {
                (isCard ? cardTimes : noneTimes).push_back(us);
            }
        }
    }
    core.Close();
    if (cardTimes.empty() || noneTimes.empty()) return m;
    m.card = Median(cardTimes);
    m.none = Median(noneTimes);
    m.cardP90 = Percentile(cardTimes, 0.9);
    m.noneP90 = Percentile(noneTimes, 0.9);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work-folder> [requests of each kind, default 3000]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 3000;
    // The instant driver lies beside this program; the run's log, driver and reader host go to
    // the work folder.
    const std::string own = varnelle::ExecutableDirectory();
    std::string work = argv[1];
    if (work.back() != '/') work += '/';
    std::filesystem::create_directories(work);
    const std::pair<std::string, std::string> links[] = {
        {own + "libvarnelle-reader-a.so", "libvarnelle-reader-a.so"},
        {VARNELLE_READER_HOST, "varnelle-reader-host"},
    };
    for (const auto& [from, name] : links) {
        std::error_code ignored;
        std::filesystem::remove(work + name, ignored);
        std::filesystem::create_symlink(from, work + name);
    }
    varnelle::SetExecutableDirectoryForTesting(work);
    // The benchmark calls the endpoint from outside a browser: open to every caller on loopback.
    std::ofstream(work + "cliconfig.ini", std::ios::binary) << "[GlbSet]\r\nHTTPOPEN=1\r\n";

    struct Binding {
        const char* name;
        varnelle::ElecFactory factory;
        bool target;
    };
    const Binding bindings[] = {
        {"in-process", varnelle::MakeElecLibraryFactory(), false},
        {"reader host", varnelle::host::MakeElecHostFactory(varnelle::host::ReaderHostLauncher('a')), true},
    };
    int status = 0;
    std::printf("requests of each kind: %d\n", count);
    for (const Binding& b : bindings) {
        const Medians m = Measure(b.factory, count);
        if (m.card == 0) {
            std::fprintf(stderr, "%s: no successful round trips (%d failures)\n", b.name, m.failures);
            return 1;
        }
        const double added = m.card - m.none;
        std::printf("%-11s td=cyicr median %8.1f us  p90 %8.1f us | td=none median %8.1f us  p90 %8.1f us | "
                    "failed %d\n",
                    b.name, m.card, m.cardP90, m.none, m.noneP90, m.failures);
        std::printf("%-11s a card read adds %.1f us to the median round trip", b.name, added);
        if (b.target) std::printf(" (target: under 200 us): %s", added < 200.0 ? "met" : "NOT met");
        std::printf("\n");
        if (m.failures != 0 || (b.target && added >= 200.0)) status = 1;
    }
    return status;
}
