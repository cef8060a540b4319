// From the print request to the job queued in CUPS, for the sample template, against `lp` of
// the same receipt as a ready-made PDF, in the same run on the same scheduler.
#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "receipts/Receipts.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "receipts/CupsServer.h"
#include "receipts/SampleReceipt.h"

using namespace varnelle;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    testing::CupsServer cups;
    QApplication app(argc, argv);
    if (!cups.Running()) {
        std::fprintf(stderr, "print_bench: the CUPS scheduler did not start\n");
        return 1;
    }
    const std::string out = cups.AddQueue("RAW").string();
    testing::TempDir dir;
    SetExecutableDirectoryForTesting(dir.dir());
    std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, dir.path() / "PayMoney.frf");

    QWidget window;
    TReceipts receipts(&window);
    const Receipt r = testing::SampleReceipt("3");

    auto printOnce = [&]() -> double {
        QSignalSpy finished(&receipts, &TReceipts::printStepFinished);
        QElapsedTimer clock;
        clock.start();
        std::thread([&] { receipts.RequestReceiptPrint(r); }).join();
        if (!finished.wait(15000)) return -1;
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        cups.WaitIdle("RAW");
        return ms;
    };
    // Warm-up, and the ready-made PDF of the same receipt for lp.
    if (printOnce() < 0 || !std::filesystem::exists(out)) {
        std::fprintf(stderr, "print_bench: the warm-up receipt was not printed\n");
        return 1;
    }
    const std::string premade = (dir.path() / "premade.pdf").string();
    std::filesystem::copy_file(out, premade);
    testing::RunCommand("lp -d RAW " + premade);
    cups.WaitIdle("RAW");

    std::vector<double> client, lp;
    for (int i = 0; i < rounds; ++i) {
        client.push_back(printOnce());
        QElapsedTimer clock;
        clock.start();
        testing::RunCommand("lp -d RAW " + premade);
        lp.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        cups.WaitIdle("RAW");
    }
    if (std::count(client.begin(), client.end(), -1.0) > 0) {
        std::fprintf(stderr, "print_bench: a print step did not finish\n");
        return 1;
    }
    const double c = Median(client), l = Median(lp);
    std::printf("rounds: %d\n", rounds);
    std::printf("client print request -> job queued: median %.1f ms, p90 %.1f ms, max %.1f ms\n", c,
                Percentile(client, 0.9), Percentile(client, 1.0));
    std::printf("lp of the same receipt as a PDF   : median %.1f ms, p90 %.1f ms, max %.1f ms\n", l,
                Percentile(lp, 0.9), Percentile(lp, 1.0));
    std::printf("difference (client - lp)          : %.1f ms (the request includes the 10 ms timer)\n", c - l);
    std::printf("target: under 300 ms for the whole step: %s\n", c < 300 ? "met" : "NOT met");
    SetExecutableDirectoryForTesting("");
    return c < 300 ? 0 : 2;
}
