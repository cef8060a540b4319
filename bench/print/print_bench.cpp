// From the print request to the job queued in CUPS, against `lp` of the same receipt as a
// ready-made PDF, in the same run on the same scheduler: for the sample template and for one
// with a logo picture, on a raw queue and on a queue driven by a PPD with fixed paper sizes.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSignalSpy>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frf/FrfSamples.h"
#include "receipts/CupsServer.h"
#include "receipts/OlderFormatReceipt.h"
#include "receipts/Receipts.h"
#include "receipts/SampleReceipt.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

using namespace varnelle;

namespace {

// Times receipts from the print request to the finished print step and sets them beside lp runs of
// a PDF of the same receipt. main starts a scheduler, points the program folder at a temporary one
// and, per queue and template, copies the template in as PayMoney.frf, prints once to warm up,
// then alternates client and lp rounds. The raw queue has to come first, because its output
// supplies the PDFs that both queues hand to lp. OlderFormatRows then repeats the client half for
// older files, and the results of both parts decide the exit code.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Takes the value at index p times the count in sorted order. With 20 values, 0.9 gives index 18,
// the second largest; 1.0 would give 20, one past the end, so the index is capped at 19 and yields
// the maximum. An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The sample template with a company logo: a 900×450 picture (about what a logo scanned at
// 300 dpi for a 76×38 mm box gives) at the top of the receipt.
void AddLogo(const std::string& path) {
    QImage logo(900, 450, QImage::Format_RGB32);
    QPainter p(&logo);
    QLinearGradient g(0, 0, 900, 450);
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, QColor(30, 60, 120));
    p.fillRect(logo.rect(), g);
    p.setPen(Qt::black);
    p.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 80));
    p.drawText(logo.rect(), Qt::AlignCenter, QStringLiteral("东方燃气"));
    // The painter has to finish before the image is saved below.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    logo.save(&buffer, "PNG");

    TReport report;
    report.LoadFromFile(path);
    TReportObject picture;
    picture.kind = TObjectKind::Picture;
    picture.name = QStringLiteral("picLogo");
    picture.x = 0;
    picture.y = 0;
    picture.width = 76;
    picture.height = 38;
    picture.png = png;
    TReportPage& page = report.Template.pages[0];
    // The existing objects move down by 40 to clear the picture, which is 38 high, and the page
    // grows by the same 40 so the lowest objects keep their distance from its end. The picture is
    // inserted after this loop, so its own y stays 0.
    for (TReportObject& o : page.objects) o.y += 40;
    page.height += 40;
    page.objects.insert(page.objects.begin(), picture);
    report.SaveToFile(path);
}

// Times in milliseconds, one entry per round in both lists. A client entry of -1 marks a print
// that timed out.
struct Figures {
    std::vector<double> client, lp;
};

// The older engine's files on the raw queue: a receipt of format 25 against the same receipt
// converted and saved in our format, and the largest real file beside the checkout.
bool OlderFormatRows(testing::CupsServer& cups, TReceipts& receipts, const testing::TempDir& dir,
                     const Receipt& r, int rounds) {
    const std::string older = (dir.path() / "older.frf").string(), ours = (dir.path() / "ours.frf").string();
    testing::WriteFile(older, testing::OlderFormatReceipt().Build());
    {
        // Loading the older file and saving it again produces the converted copy, so both rows
        // print the same receipt and differ in the file format read.
        TReport report;
        report.LoadFromFile(older);
        report.SaveToFile(ours);
    }
    std::vector<std::pair<std::string, std::string>> rows = {{"our format", ours}, {"format 25", older}};
    const std::filesystem::path samples = frf::testing::SamplesDir();
    std::filesystem::path largest;
    if (!samples.empty())
        for (const auto& e : std::filesystem::directory_iterator(samples))
            if (e.path().filename() != "README.md" &&
                (largest.empty() || e.file_size() > std::filesystem::file_size(largest)))
                largest = e.path();
    if (!largest.empty()) rows.emplace_back("largest sample", largest.string());

    cups.AddQueue("RAW", "");
    std::printf("\nolder-format files, raw queue (largest sample: %s)\n",
                largest.empty() ? "none found" : largest.filename().string().c_str());
    std::printf("%-16s %28s %16s\n", "template", "client median/p90/max ms", "vs our format");
    bool met = true;
    double oursMedian = 0;
    for (const auto& [what, path] : rows) {
        std::filesystem::copy_file(path, dir.path() / "PayMoney.frf", std::filesystem::copy_options::overwrite_existing);
        std::vector<double> times;
        // Runs one round more than asked for, since round 0 is not recorded: 20 rounds mean 21
        // prints.
        for (int i = 0; i <= rounds; ++i) {
            // The spy is connected before the request goes out, so the signal cannot be emitted
            // unobserved.
            QSignalSpy finished(&receipts, &TReceipts::printStepFinished);
            QElapsedTimer clock;
            clock.start();
            // The request comes from another thread, which is joined at once. That blocks this
            // thread's event loop, so the request must return without needing it; the loop runs
            // again inside the wait below.
            std::thread([&] { receipts.RequestReceiptPrint(r); }).join();
            if (!finished.wait(15000)) return false;
            // The clock is read before waiting for the queue to empty, so the time the job spends
            // printing is not counted.
            const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            cups.WaitIdle("RAW");
            if (i > 0) times.push_back(ms);  // the first is the warm-up
        }
        const double median = Median(times);
        // The "our format" row comes first in the list, so its median is known before a later row
        // is divided by it. Its own ratio prints as 1.00x.
        if (what == "our format") oursMedian = median;
        char figures[64];
        std::snprintf(figures, sizeof figures, "%.1f / %.1f / %.1f", median, Percentile(times, 0.9),
                      Percentile(times, 1.0));
        std::printf("%-16s %28s %15.2fx\n", what.c_str(), figures, oursMedian > 0 ? median / oursMedian : 0);
        // Percentile 1.0 is the slowest round, so a single request of 300 ms or more misses the
        // target.
        met = met && Percentile(times, 1.0) < 300;
        // The ratio limit holds for the format 25 row alone; with a median of 40 ms for our format
        // it allows 60 ms. The largest sample is a different receipt and has just the time limit.
        if (what == "format 25") met = met && median <= 1.5 * oursMedian;
    }
    cups.RemoveQueue("RAW");
    std::printf("target: older-format requests under 300 ms, format 25 within 1.5x of our format: %s\n",
                met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this variable when QApplication is constructed, so it must be set earlier. A value
    // already in the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Text that is not a number reads as 0 and is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    testing::CupsServer cups;
    QApplication app(argc, argv);
    if (!cups.Running()) {
        std::fprintf(stderr, "print_bench: the CUPS scheduler did not start\n");
        return 1;
    }
    testing::TempDir dir;
    SetExecutableDirectoryForTesting(dir.dir());
    const std::string sample = (dir.path() / "sample.frf").string(),
                      logo = (dir.path() / "logo.frf").string();
    std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, sample);
    std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, logo);
    AddLogo(logo);

    QWidget window;
    TReceipts receipts(&window);
    const Receipt r = testing::SampleReceipt("3");

    struct Queue {
        const char* name;
        std::string ppd;
    };
    // An empty ppd marks the raw queue, and the code below tests for that to decide where to
    // collect the PDFs.
    const Queue queues[] = {{"RAW", ""}, {"PPD", "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd"}};
    const std::pair<const char*, std::string> templates[] = {{"sample template", sample},
                                                             {"logo template", logo}};

    bool met = true;
    std::printf("rounds: %d per row; request -> job queued in CUPS; lp of the same receipt as a PDF\n",
                rounds);
    std::printf("%-5s %-16s %28s %28s %7s\n", "queue", "template", "client median/p90/max ms",
                "lp median/p90/max ms", "ratio");
    for (const Queue& q : queues) {
        // Raw queue first: its output is the client's own PDF, the one lp then sends.
        const std::string out = cups.AddQueue(q.name, q.ppd).string();
        for (const auto& [what, path] : templates) {
            std::filesystem::copy_file(path, dir.path() / "PayMoney.frf",
                                       std::filesystem::copy_options::overwrite_existing);
            // Prints one receipt and returns its time in milliseconds, or -1 when the step has not
            // finished after 15 seconds. It waits for the queue to drain before returning, so the
            // next measurement does not start behind this job.
            auto printOnce = [&]() -> double {
                QSignalSpy finished(&receipts, &TReceipts::printStepFinished);
                QElapsedTimer clock;
                clock.start();
                std::thread([&] { receipts.RequestReceiptPrint(r); }).join();
                if (!finished.wait(15000)) return -1;
                const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                cups.WaitIdle(q.name);
                return ms;
            };
            // Warm-up, and the ready-made PDF of the same receipt for lp.
            const std::string premade = (dir.path() / (std::string(what) + ".pdf")).string();
            if (printOnce() < 0) {
                std::fprintf(stderr, "print_bench: the warm-up receipt was not printed\n");
                return 1;
            }
            // The file is named after the template and not the queue, so the PPD pass finds the
            // PDFs saved during the raw pass.
            if (q.ppd.empty()) {
                std::filesystem::copy_file(out, premade, std::filesystem::copy_options::overwrite_existing);
                // The logo must be on the receipt, or its row measures nothing.
                // pdfimages -list: two header lines, then one line per image.
                const std::string images = testing::RunCommand("pdfimages -list '" + premade + "'");
                const bool hasImage = std::count(images.begin(), images.end(), '\n') > 2;
                // Works in both directions: the logo template must yield an image and the sample
                // template must yield none.
                if ((path == logo) != hasImage) {
                    std::fprintf(stderr, "print_bench: the %s printed %s picture\n", what,
                                 hasImage ? "a" : "no");
                    return 1;
                }
            }
            // An untimed lp run, so that lp is warmed up as the client was.
            testing::RunCommand("lp -d " + std::string(q.name) + " '" + premade + "'");
            cups.WaitIdle(q.name);

            Figures f;
            // Client and lp take turns within a round, so a change in the machine's load during
            // the run falls on both lists.
            for (int i = 0; i < rounds; ++i) {
                f.client.push_back(printOnce());
                QElapsedTimer clock;
                clock.start();
                testing::RunCommand("lp -d " + std::string(q.name) + " '" + premade + "'");
                f.lp.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
                cups.WaitIdle(q.name);
            }
            // The exact comparison holds because a failure returns the literal -1. It comes before
            // the medians, which a negative time would pull down.
            if (std::count(f.client.begin(), f.client.end(), -1.0) > 0) {
                std::fprintf(stderr, "print_bench: a print step did not finish\n");
                return 1;
            }
            const double c = Median(f.client), l = Median(f.lp);
            char client[64], lp[64];
            std::snprintf(client, sizeof client, "%.1f / %.1f / %.1f", c, Percentile(f.client, 0.9),
                          Percentile(f.client, 1.0));
            std::snprintf(lp, sizeof lp, "%.1f / %.1f / %.1f", l, Percentile(f.lp, 0.9),
                          Percentile(f.lp, 1.0));
            // The ratio divides the client median by the lp median: 30 ms against 20 ms prints as
            // 1.50x.
            std::printf("%-5s %-16s %28s %28s %6.2fx\n", q.name, what, client, lp, l > 0 ? c / l : 0);
            met = met && Percentile(f.client, 1.0) < 300;
        }
        cups.RemoveQueue(q.name);
    }
    std::printf("the client's time includes the 10 ms timer and writing the receipt to the spool\n");
    std::printf("target: every request under 300 ms to the job queued: %s\n", met ? "met" : "NOT met");
    // The call stands on the left of the operator, so the older formats are measured even when the
    // target above was missed.
    met = OlderFormatRows(cups, receipts, dir, r, rounds) && met;
    SetExecutableDirectoryForTesting("");
    return met ? 0 : 2;
}
