// Load driver of the soak: a bounded mix of every command, sent to the running client on loopback
// over C connections (one request per connection, as the page's script tags do), every reply
// checked; then the log, the settings file, the link opener's record and the process's threads and
// memory are compared with what the load must have left.
//
//   varnelle-soak --port P --pid PID --dir CLIENT_DIR --links RECORD [--requests N] [--connections C]
#include <arpa/inet.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/ReplyScript.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends numbered requests whose index alone fixes the command, its fields, the reply and the log
// line, so the checks can rebuild the load from the indices without recording it. main first notes
// the log sizes, the settings file and the process figures, sends two single requests, then runs
// two storms of threads that draw indices from a shared counter. Afterwards it sorts the lines the
// log gained by their form, compares settings and links, and passes when the counts agree. The
// client must serve no one else meanwhile, as foreign requests would add log lines.
struct Options {
    int port = 0;
    int pid = 0;
    std::string dir, links;
    long requests = 100000;
    int connections = 64;
};

// The values index kNames and the counters per kind, so the two lists must keep the same order.
// kKinds stands last and gives their length.
enum Kind { kUnknown, kReadA, kWriteA, kReadB, kWriteB, kSetusno, kQq, kPrint, kKinds };
const char* const kNames[kKinds] = {"nosuch", "cyicr", "cyicw", "sqbicr", "sqbicw", "setusno", "qq", "print"};

// The mix, per hundred requests.
Kind KindOf(long i) {
    // The remainder picks a band, and a band's width is its share: 55 to 64 gives ten cyicw, 65 to
    // 76 twelve sqbicr, and 99 the single print.
    const long r = i % 100;
    if (r < 40) return kUnknown;
    if (r < 55) return kReadA;
    if (r < 65) return kWriteA;
    if (r < 77) return kReadB;
    if (r < 85) return kWriteB;
    if (r < 93) return kSetusno;
    if (r < 99) return kQq;
    return kPrint;
}

// Puts the index into the callback name, and for most kinds into a field too, so a reply or log
// line can be traced to one request. Index 193 has remainder 93 and gives
// td=qq&callback=cb193&usr=193.
std::string Query(Kind k, long i) {
    const std::string n = std::to_string(i);
    std::string q = "td=" + std::string(kNames[k]) + "&callback=cb" + n;
    switch (k) {
        case kWriteA:
            q += "&ef1=" + n + "&ef2=2&ef31=3&ef32=4&ef41=5&ef42=6&ef5=7&certPwd=c&limitPwd=l&extPwd=e"
                 "&key1=1&key2=2&key3=3&key4=4";
            break;
        // The bar is sent percent-encoded; the log shows it decoded, which LoggedRequest
        // reproduces.
        case kWriteB: q += "&cardinfo=0%7C" + n; break;
        case kSetusno: q += "&usr=S" + n; break;
        case kQq: q += "&usr=" + n; break;
        case kPrint: q += "&Title=T" + n + "&PayMoney=9.50&typ=3"; break;
        default: break;
    }
    return q;
}

// The request text the log must show for it (secrets masked).
std::string LoggedRequest(Kind k, long i) {
    // Starts from the query as sent, masks the values up to the next ampersand, decodes the bar
    // and adds the closing ampersand the log writes. Index 177, a sqbicw, ends in cardinfo=0|177&
    // there.
    std::string q = Query(k, i);
    q = std::regex_replace(q, std::regex("(certPwd|limitPwd|extPwd|key[1-4])=[^&]*"), "$1=***");
    q = std::regex_replace(q, std::regex("%7C"), "|");
    return q + "&";
}

// Sends one request and reads until the server closes the connection. Returns false when the
// connection fails, or when the reply lacks the 200 status line or the blank line after the
// headers; otherwise body holds what follows them.
bool Exchange(int port, const std::string& request, std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[16384];
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The short poll lets the 30 second limit be checked even while the server sends nothing. When
    // the limit passes, whatever has arrived is judged below.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t at = in.find("\r\n\r\n");
    // A search from position 0 that must match at 0 is a prefix test. The 4 added below steps over
    // the blank line's two line ends.
    if (in.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || at == std::string::npos) return false;
    body = in.substr(at + 4);
    return true;
}

// Builds the success reply without card data. For index 193 and otherinfo 193 it is
// cb193({"code":0,"msg":"","otherinfo":"193","cardmes":""});
std::string Empty(long i, const std::string& otherinfo = "") {
    return "cb" + std::to_string(i) + R"(({"code":0,"msg":"","otherinfo":")" + otherinfo + R"(","cardmes":""});)";
}

// Commands without a card have one possible reply and are compared byte for byte. Card replies are
// parsed, and their contents are checked for form.
bool ReplyIsRight(Kind k, long i, const std::string& body) {
    switch (k) {
        case kUnknown:
        case kSetusno:
        case kPrint: return body == Empty(i);
        case kQq: return body == Empty(i, std::to_string(i));
        default: break;
    }
    const auto r = varnelle::testing::ParseReplyScript(body);
    // The callback must carry this request's own index, which catches a reply that was meant for
    // another connection.
    if (!r || r->callback != "cb" + std::to_string(i) || r->code != 0) return false;
    // Counts separators, not contents: six bars make seven file texts and two bars make three
    // parameter texts, any of which may be empty.
    static const std::regex readA(R"(<ReadFiles>[^|]*(\|[^|]*){6}</ReadFiles><ReadFileParameter>[^|]*(\|[^|]*){2}</ReadFileParameter>)");
    switch (k) {
        case kReadA: return std::regex_match(r->msg, readA);
        case kReadB: return r->msg.rfind("<ReadFiles>", 0) == 0 && !r->cardmes.empty();
        // What remains here are the two write commands, which succeed with an empty msg.
        default: return r->msg.empty();
    }
}

// The client logs in the code page of its locale, which the driver shares.
std::string Local(const std::string& utf8) {
    // nl_langinfo names the code page of the current locale, so setlocale must have run before.
    // When no converter exists the text is returned unchanged.
    iconv_t cd = ::iconv_open(::nl_langinfo(CODESET), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    // Reserves four output bytes per input byte and cuts off the unused rest afterwards. The two
    // characters 读卡 are 6 bytes in UTF-8 and get 24; in GBK they fill 4, outLeft is 20 and the
    // size becomes 4.
    std::string out(utf8.size() * 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char* o = out.data();
    ::iconv(cd, &in, &inLeft, &o, &outLeft);
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

struct Status {
    long threads = 0, rssKb = 0;
};
// Takes the thread count and resident memory from the process's status file. The offsets 8 and 6
// skip the labels, and atol skips the blanks after them. Both values stay 0 if the file cannot be
// read.
Status ReadStatus(int pid) {
    Status s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    }
    return s;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sizes taken before the load serve as offsets later, to tell new log text from old. Without a
// Log folder the map is empty.
std::map<fs::path, std::size_t> LogSizes(const std::string& dir) {
    std::map<fs::path, std::size_t> sizes;
    if (fs::is_directory(dir + "/Log"))
        for (const auto& e : fs::directory_iterator(dir + "/Log")) sizes[e.path()] = fs::file_size(e.path());
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    ::setlocale(LC_ALL, "");
    // These texts are compared with raw log lines, so they are converted once here, after the
    // locale is set.
    const std::string readA = Local("读卡"), writeCard = Local("写卡"), readB = Local("sqb读卡");
    Options o;
    // Arguments are read in pairs. An unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v.c_str());
        else if (k == "--pid") o.pid = std::atoi(v.c_str());
        else if (k == "--dir") o.dir = v;
        else if (k == "--links") o.links = v;
        else if (k == "--requests") o.requests = std::atol(v.c_str());
        else if (k == "--connections") o.connections = std::atoi(v.c_str());
    }
    // These snapshots must come before the first request, or part of the load would count as the
    // earlier state.
    const std::string settingsBefore = ReadAll(o.dir + "/cliconfig.ini");
    const auto logBefore = LogSizes(o.dir);
    const Status atStart = ReadStatus(o.pid);

    // Both readers are opened once before the storm: a write only reaches a reader a read opened.
    std::atomic<long> answered{0}, errors{0}, wrong{0};
    // A card command beyond the commands that may wait for their reader is answered -1 at once
    // (with its log line): by design, not lost.
    std::atomic<long> busyReplies{0};
    // Sized once and never grown, because atomics cannot be moved to new storage.
    std::vector<std::atomic<long>> perKind(kKinds);
    std::mutex failLock;
    std::vector<std::string> firstFailures;
    // Runs on many threads at once. A request counts either as an error or as answered, and an
    // answered one may further count as busy or wrong.
    auto one = [&](long i) {
        const Kind k = KindOf(i);
        std::string body;
        if (!Exchange(o.port, "GET /?" + Query(k, i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", body)) {
            errors.fetch_add(1);
            return;
        }
        answered.fetch_add(1);
        perKind[k].fetch_add(1);
        const bool card = k == kReadA || k == kWriteA || k == kReadB || k == kWriteB;
        // The -1 reply is accepted for card commands alone; from another command it goes on to
        // ReplyIsRight and counts as wrong.
        if (card && body == "cb" + std::to_string(i) + R"(({"code":-1,"msg":"","otherinfo":"","cardmes":""});)") {
            busyReplies.fetch_add(1);
        } else if (!ReplyIsRight(k, i, body)) {
            wrong.fetch_add(1);
            std::lock_guard<std::mutex> g(failLock);
            // Keeps five examples, cut to 200 bytes, so a broken run does not flood the report.
            // The lock guards the vector that the threads share.
            if (firstFailures.size() < 5) firstFailures.push_back(std::string(kNames[k]) + ": " + body.substr(0, 200));
        }
    };
    one(15);  // a cyicr
    one(65);  // a sqbicr
    // Two halves with a pause after each: what the first half grew (memory kept for reuse,
    // caches) it may keep, but the second half must not grow it further.
    const auto started = std::chrono::steady_clock::now();
    // Sends the indices from the first up to but not including the last, and returns once the
    // threads have finished.
    auto storm = [&](long from, long to) {
        std::atomic<long> counter{from};
        std::vector<std::thread> threads;
        for (int t = 0; t < o.connections; ++t)
            threads.emplace_back([&] {
                // fetch_add hands each index to one thread. The 100 added keeps the storm's
                // numbers clear of 15 and 65, which were sent before it.
                for (long i; (i = counter.fetch_add(1)) < to;) one(100 + i);
            });
        for (auto& t : threads) t.join();
    };
    storm(0, o.requests / 2);
    std::this_thread::sleep_for(3s);
    const Status afterFirstHalf = ReadStatus(o.pid);
    storm(o.requests / 2, o.requests);
    // Takes off the 3 second pause between the halves, so the rate covers sending time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 3;
    const Status atEnd = ReadStatus(o.pid);
    std::this_thread::sleep_for(3s);
    const Status settled = ReadStatus(o.pid);

    // Every request and reply, and the card lines of each command; nothing else, nothing mixed.
    std::vector<std::string> lines;
    // Reads a known file from its earlier size onward, and a file created during the run from its
    // start.
    for (const auto& [path, size] : LogSizes(o.dir)) {
        const auto before = logBefore.find(path);
        std::string text = ReadAll(path).substr(before == logBefore.end() ? 0 : before->second);
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                // The mark keeps an unfinished last line from equalling an expected request, reply
                // or card line.
                lines.push_back(text.substr(pos) + "<no line end>");
                break;
            }
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
    }
    std::set<std::string> requestsExpected;
    long cardLinesExpected = 0;
    const long total = o.requests + 2;
    auto expect = [&](long i) {
        const Kind k = KindOf(i);
        requestsExpected.insert(LoggedRequest(k, i));
        // A card command is expected to leave one card line, on top of its request and reply
        // lines.
        if (k == kReadA || k == kWriteA || k == kReadB || k == kWriteB) ++cardLinesExpected;
    };
    expect(15);
    expect(65);
    for (long i = 0; i < o.requests; ++i) expect(100 + i);
    // Strips the time stamp, so 2024-05-06 07:08:09: 读卡 leaves 读卡 for the comparisons below.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (.*))");
    static const std::regex reply(R"(cb\d+\(\{"code":-?\d+,"msg":".*","otherinfo":".*","cardmes":".*"\}\);)");
    long requestLines = 0, replyLines = 0, cardLines = 0, errorLines = 0, other = 0;
    // Refused by design, one line each: a qq while the few link openers allowed at once are all
    // still running, and a print beyond the hundred receipts that may wait.
    long linksRefused = 0, printsRefused = 0, busyLines = 0;
    std::vector<std::string> otherSamples;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, stamp)) {
            ++other;
        } else {
            const std::string t = m[1];
            // The order matters: the busy texts begin like the general error form and must be
            // tested first, or they would count as errors. A CoInitialize line raises both the
            // found and the expected card lines, so any number of them is accepted.
            if (requestsExpected.count(t) != 0) ++requestLines;
            else if (std::regex_match(t, reply) && varnelle::testing::ParseReplyScript(t)) ++replyLines;
            else if (t == readA || t == writeCard || t == readB) ++cardLines;
            else if (t == "CoInitialize") ++cardLines, ++cardLinesExpected;
            else if (t.rfind("qq - link not opened: ", 0) == 0) ++linksRefused;
            else if (t == "  - reader A is busy" || t == "  - reader B is busy") ++busyLines;
            else if (t.rfind(" RequestReceiptPrint - ", 0) == 0) ++printsRefused;
            else if (t.rfind("  - ", 0) == 0 || t.rfind(" tmrPrintTimer - ", 0) == 0)
                ++errorLines;
            else ++other;
            // Samples are kept for error lines as well as unknown forms, as long as the line has a
            // time stamp.
            if (requestsExpected.count(t) == 0 && !(std::regex_match(t, reply)) && t != readA && t != writeCard &&
                t != readB && t != "CoInitialize" && t.rfind("qq - link not opened: ", 0) != 0 &&
                t.rfind(" RequestReceiptPrint - ", 0) != 0 && t != "  - reader A is busy" &&
                t != "  - reader B is busy" && otherSamples.size() < 5)
                otherSamples.push_back(line.substr(0, 200));
        }
    }

    // The settings file: the bytes as before but for the USERNO value, which is the last one sent
    // by some setusno.
    const std::string after = ReadAll(o.dir + "/cliconfig.ini");
    // Marks where the value starts, 7 characters after the key begins, and how many bytes follow
    // it. With [A] on the first line and USERNO=abc on the second, the value starts at 12 and the
    // tail is the closing 2 bytes; if S185 is stored later, the file has 18 bytes and 18 - 12 - 2
    // = 4 are the value.
    const std::size_t at = settingsBefore.find("USERNO=") + 7;
    const std::size_t tail = settingsBefore.size() - settingsBefore.find("\r\n", at);
    // The length is tested first, so the parts before and after the value cannot overlap in a
    // shortened file.
    bool settingsIntact = after.size() >= at + tail && after.substr(0, at) == settingsBefore.substr(0, at) &&
                          after.substr(after.size() - tail) == settingsBefore.substr(settingsBefore.size() - tail);
    const std::string userNo = settingsIntact ? after.substr(at, after.size() - at - tail) : "";
    // The number must map back to a setusno: S185 has remainder 85 and passes, S193 belongs to a
    // qq and fails.
    settingsIntact = settingsIntact && std::regex_match(userNo, std::regex(R"(S\d+)")) &&
                     KindOf(std::atol(userNo.c_str() + 1)) == kSetusno;

    // Numbers beginning with 400 open the enterprise-chat page (a web address), the others a chat link.
    long webExpected = 0;
    // With the default 100000 requests the indices run from 100 to 100099, and the qq numbers
    // beginning with 400 are 40093 to 40098, six in all.
    for (long i = 0; i < o.requests; ++i)
        if (KindOf(100 + i) == kQq && std::to_string(100 + i).rfind("400", 0) == 0) ++webExpected;
    long linksRecorded = 0, linksWrong = 0, web = 0;
    {
        std::ifstream in(o.links);
        std::string line;
        static const std::regex link(R"(tencent://message/\?uin=\d+&Site=咨询&Menu=yes)");
        static const std::regex page(R"(https?://[!-~]+)");
        while (std::getline(in, line)) {
            ++linksRecorded;
            if (std::regex_match(line, page)) {
                ++web;
            } else if (!std::regex_match(line, link)) {
                // Prints the first wrong link as an example; the rest are just counted.
                if (linksWrong == 0) std::printf("first wrong link: %s\n", line.c_str());
                ++linksWrong;
            }
        }
    }
    // A refused qq opens nothing, whichever kind of number it had.
    if (web > webExpected || webExpected - web > linksRefused) linksWrong += std::labs(web - webExpected);

    std::printf("requests sent          %ld at %d connections in %.1f s (%.0f/s)\n", total, o.connections, seconds,
                static_cast<double>(o.requests) / seconds);
    std::printf("answered               %ld\n", answered.load());
    std::printf("errors                 %ld (no reply or no connection)\n", errors.load());
    std::printf("wrong replies          %ld\n", wrong.load());
    for (const auto& f : firstFailures) std::printf("  %s\n", f.c_str());
    std::printf("mix                   ");
    for (std::size_t k = 0; k < kKinds; ++k) std::printf(" %s %ld", kNames[k], perKind[k].load());
    std::printf("\n");
    std::printf("log lines              %zu, expected %ld (requests %ld/%ld, replies %ld/%ld, card %ld/%ld)\n",
                lines.size(), 2 * total + cardLinesExpected + linksRefused + printsRefused + busyLines, requestLines, total, replyLines, total, cardLines,
                cardLinesExpected);
    std::printf("log lines else         %ld error lines, %ld not of the log's forms\n", errorLines, other);
    for (const auto& s : otherSamples) std::printf("  %s\n", s.c_str());
    std::printf("settings file          %s (USERNO=%s)\n", settingsIntact ? "intact" : "DAMAGED", userNo.c_str());
    std::printf("links opened           %ld recorded and %ld refused for %ld qq (%ld web pages for 400 numbers), %ld wrong\n",
                linksRecorded, linksRefused, perKind[kQq].load(), web, linksWrong);
    std::printf("prints refused         %ld (the queue full)\n", printsRefused);
    std::printf("card commands busy     %ld answered -1 at once, %ld log lines\n", busyReplies.load(), busyLines);
    std::printf("threads                start %ld, after the first half %ld, end %ld, settled %ld\n", atStart.threads,
                afterFirstHalf.threads, atEnd.threads, settled.threads);
    std::printf("memory (VmRSS)         start %ld kB, after the first half %ld kB, end %ld kB, settled %ld kB\n",
                atStart.rssKb, afterFirstHalf.rssKb, atEnd.rssKb, settled.rssKb);
    // Link and print refusals are counted from the log itself, so they raise the expected total
    // with them. Busy lines must also equal the -1 replies, and refused links must fill the gap
    // between the qq sent and the links recorded.
    const long refusedLines = linksRefused + printsRefused + busyLines;
    // Two lines per request, one for the request and one for the reply, plus card and refusal
    // lines. The separate counts are needed too, since a lost line and a stray one would cancel
    // out in the total.
    const bool logRight = static_cast<long>(lines.size()) == 2 * total + cardLinesExpected + refusedLines &&
                          busyLines == busyReplies &&
                          requestLines == total && replyLines == total && cardLines == cardLinesExpected &&
                          other == 0 && errorLines == 0;
    // The settled figures are compared with those after the first half, not with the start.
    // Threads may not grow at all, and memory may grow by a fiftieth: 50000 kB allows up to 51000
    // kB.
    const bool ok = answered == total && errors == 0 && wrong == 0 && logRight && settingsIntact &&
                    linksRecorded + linksRefused == perKind[kQq] && linksWrong == 0 && settled.threads <= afterFirstHalf.threads &&
                    settled.rssKb <= afterFirstHalf.rssKb + afterFirstHalf.rssKb / 50;
    std::printf("result                 %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
