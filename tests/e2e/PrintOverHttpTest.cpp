// Receipts from the whole program: the built client started headless from a copy of its folder
// with the sample template beside it, a print command sent over HTTP, and the job read back from
// a CUPS scheduler of the test's own.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProgramTesting.h"
#include "endpoint/HttpTestClient.h"
#include "receipts/CupsServer.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::CupsServer;
using testing::FreePort;
using testing::PortAnswers;
using testing::RunCommand;

const std::string kEmptyReply = R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)";

// Every byte but ASCII letters and digits as %XX, as a page's encodeURIComponent would send it.
std::string Encode(const std::string& utf8) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && std::isalnum(c) != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct Texts {
    std::string Title, JFXM, TelNo, PayMoney, TelName, RestMoney, BillMemo, Adress, typ;
};

std::string PrintTarget(const Texts& t) {
    return "/?callback=cb&td=print&Title=" + Encode(t.Title) + "&JFXM=" + Encode(t.JFXM) + "&TelNo=" +
           Encode(t.TelNo) + "&PayMoney=" + Encode(t.PayMoney) + "&TelName=" + Encode(t.TelName) +
           "&RestMoney=" + Encode(t.RestMoney) + "&BillMemo=" + Encode(t.BillMemo) + "&Adress=" +
           Encode(t.Adress) + "&typ=" + Encode(t.typ);
}

// The reply script of a response, empty when there is none.
std::string ReplyOf(const std::string& response) {
    const size_t head = response.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : response.substr(head + 4);
}

// The client, started from a folder of its own as an installed program would be.
class ClientProcess {
public:
    ClientProcess(const fs::path& dir, int port, const std::string& locale) : port_(port) {
        for (const auto& e : fs::directory_iterator(VARNELLE_BIN_DIR)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && (name == "varnelle" || name.rfind("libvarnelle-reader-", 0) == 0))
                fs::copy_file(e.path(), dir / name, fs::copy_options::skip_existing);
        }
        // A second start in the same folder finds the files of the first.
        fs::copy_file(VARNELLE_SAMPLE_TEMPLATE, dir / "PayMoney.frf", fs::copy_options::skip_existing);
        testing::WriteFile(dir / "cliconfig.ini", "[GlbSet]\r\nCLIURL=\r\nUSERNO=U1\r\nSYSNAME=PRINT\r\nHTTPOPEN=1\r\nHTTPPORT=" +
                                                      std::to_string(port) + "\r\n");
        std::vector<std::string> env = testing::ProgramEnvironment(
            {"QT_QPA_PLATFORM=offscreen", "LC_ALL=" + locale, "VARNELLE_LINK_OPENER=/bin/true"});
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string exe = (dir / "varnelle").string();
        char* argv[] = {exe.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
    }
    ~ClientProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // True once the endpoint answers; false when the program ended or never listened.
    bool WaitListening(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (PortAnswers(port_)) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Ends the program at once, as a crash or a power cut would.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // The system ends the program: SIGTERM, a clean close. The exit status, or -1 when it is
    // still running after the limit or did not end by itself.
    int Terminate(std::chrono::seconds limit) {
        if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) return -1;
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

private:
    int port_;
    pid_t pid_ = 0;
};

class PrintOverHttp : public ::testing::Test {
protected:
    std::string Send(const std::string& target) {
        const std::string response = testing::Get(port_, target);
        const std::string reply = ReplyOf(response);
        EXPECT_EQ(response, testing::ResponseFor(reply)) << target;
        return reply;
    }

    std::string LogText() {
        std::string log;
        if (fs::exists(dir_.path() / "Log"))
            for (const auto& e : fs::directory_iterator(dir_.path() / "Log")) log += testing::ReadFile(e.path());
        return log;
    }

    void EndClient(ClientProcess& client) {
        EXPECT_EQ(client.Terminate(15s), 0);
        EXPECT_FALSE(PortAnswers(port_));
    }

    CupsServer cups_;
    testing::TempDir dir_;
    int port_ = FreePort();
};

// Waits for the queue's job count to reach jobs and the job to be written out.
bool WaitForJob(CupsServer& cups, const std::string& queue, int jobs, const fs::path& out) {
    for (int i = 0; i < 750; ++i) {
        if (cups.JobCount(queue) >= jobs && cups.WaitIdle(queue) && fs::exists(out)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(PrintOverHttp, EachPrintCommandGivesOneOnePageReceiptWithItsTexts) {
    ASSERT_TRUE(cups_.Running());
    const fs::path out = cups_.AddQueue("RECEIPTS");
    // The terminals' code page: the texts travel through GBK on their way to the printer.
    ClientProcess client(dir_.path(), port_, "zh_CN.GBK");
    ASSERT_TRUE(client.WaitListening(20s)) << "the client never listened on " << port_;

    struct Row {
        Texts texts;
        std::vector<std::string> absent;  // on the receipt of this row
    };
    const Texts gas = {"东方燃气有限公司", "燃气费", "13800138000", "128.50", "王小明", "21.50", "三月账单",
                       "解放路88号", "3"};
    const Texts game = {"星辰游戏点卡", "点卡充值", "13900139000", "5", "李雷", "0", "赠送积分", "人民路1号", "2"};
    const Row rows[] = {
        {game, {"人民路1号", "客户姓名", "缴费金额"}},
        {gas, {"购买数量", "昵"}},
    };
    // Two commands merging into one receipt depends on both reaching the window within 10 ms;
    // over sockets on a loaded machine that is not in the test's hands, so the receipts tests
    // show it in-process, where it is.
    for (const Row& row : rows) {
        const Texts& t = row.texts;
        SCOPED_TRACE("typ " + t.typ);
        fs::remove(out);
        const int jobs = cups_.JobCount("RECEIPTS");
        EXPECT_EQ(Send(PrintTarget(t)), kEmptyReply);
        ASSERT_TRUE(WaitForJob(cups_, "RECEIPTS", jobs + 1, out)) << "no receipt came out\n" << LogText();
        // A second job, had there been one, comes right after the first.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(cups_.JobCount("RECEIPTS"), jobs + 1);

        const std::string info = RunCommand("pdfinfo " + out.string());
        EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +1\n"))) << info;
        const std::string text = RunCommand("pdftotext -layout " + out.string() + " -");
        for (const std::string& part : {t.Title, t.JFXM, t.TelNo, t.PayMoney, t.TelName, t.RestMoney, t.BillMemo})
            EXPECT_TRUE(Has(text, part)) << "lacks " << part << " in\n" << text;
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
        if (t.typ == "2") {
            // The name label's two blanks may come out as any run of white space.
            EXPECT_TRUE(std::regex_search(text, std::regex("昵[ \t]+称"))) << text;
            EXPECT_TRUE(Has(text, "购买数量")) << text;
        } else {
            EXPECT_TRUE(Has(text, "客户姓名")) << text;
            EXPECT_TRUE(Has(text, "缴费金额")) << text;
        }
        EXPECT_EQ(Has(text, t.Adress), t.typ == "3") << text;
        for (const std::string& part : row.absent) EXPECT_FALSE(Has(text, part)) << part << " in\n" << text;
    }

    EndClient(client);
    EXPECT_FALSE(Has(LogText(), " tmrPrintTimer - ")) << LogText();
}

TEST_F(PrintOverHttp, WithNoPrinterTheReplyIsTheSameAndTheStepLogsItsError) {
    ASSERT_TRUE(cups_.Running());
    ClientProcess client(dir_.path(), port_, "C.UTF-8");
    ASSERT_TRUE(client.WaitListening(20s)) << "the client never listened on " << port_;

    const Texts t = {"东方燃气有限公司", "燃气费", "13800138000", "128.50", "王小明", "21.50", "三月账单",
                     "解放路88号", "3"};
    EXPECT_EQ(Send(PrintTarget(t)), kEmptyReply);

    const std::regex stepLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:  tmrPrintTimer - 没有安装打印机\r\n)");
    bool logged = false;
    for (int i = 0; i < 300 && !logged; ++i) {
        logged = std::regex_search(LogText(), stepLine);
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged) << LogText();

    EndClient(client);
}

TEST_F(PrintOverHttp, AKillWhileReceiptsWaitLosesNoneAndTheNextStartPrintsThem) {
    ASSERT_TRUE(cups_.Running());
    const fs::path out = cups_.AddQueue("RECEIPTS");
    const int firstJob = cups_.LastJob() + 1;
    constexpr int kReceipts = 12;
    auto titleOf = [](int i) { return "KILL-" + std::to_string(100 + i); };
    {
        ClientProcess client(dir_.path(), port_, "C.UTF-8");
        ASSERT_TRUE(client.WaitListening(20s));
        Texts t = {"", "燃气费", "13800138000", "128.50", "王小明", "21.50", "三月账单", "解放路88号", "1"};
        for (int i = 0; i < kReceipts; ++i) {
            t.Title = titleOf(i);
            EXPECT_EQ(Send(PrintTarget(t)), kEmptyReply);
        }
        // Killed while the queue is printing: some receipts out, the rest waiting.
        for (int i = 0; i < 500 && cups_.LastJob() < firstJob + 2; ++i) std::this_thread::sleep_for(10ms);
        client.Kill();
    }
    const int jobsBeforeRestart = cups_.LastJob() - firstJob + 1;
    ClientProcess client(dir_.path(), port_, "C.UTF-8");
    ASSERT_TRUE(client.WaitListening(20s));

    // Each receipt's title, counted over every job the queue has had.
    auto printed = [&] {
        std::map<std::string, int> seen;
        for (int job = firstJob; job <= cups_.LastJob(); ++job) {
            const fs::path file = out.string() + ".job" + std::to_string(job);
            const std::string text = RunCommand("pdftotext -layout " + file.string() + " -");
            for (int i = 0; i < kReceipts; ++i) seen[titleOf(i)] += Has(text, titleOf(i)) ? 1 : 0;
        }
        return seen;
    };
    std::map<std::string, int> seen;
    for (int i = 0; i < 1500; ++i) {
        cups_.WaitIdle("RECEIPTS");
        seen = printed();
        if (std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.second > 0; })) break;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);  // a receipt printed twice would show by now
    cups_.WaitIdle("RECEIPTS");
    seen = printed();
    int twice = 0;
    for (const auto& [title, count] : seen) {
        EXPECT_GE(count, 1) << title << " was lost";
        EXPECT_LE(count, 2) << title;
        twice += count == 2 ? 1 : 0;
    }
    EXPECT_LE(twice, 1) << "only the receipt being handed over at the kill may print again";
    EXPECT_GT(jobsBeforeRestart, 0);
    EXPECT_LT(jobsBeforeRestart, kReceipts) << "the kill came after everything had printed";
    EXPECT_TRUE(fs::is_empty(dir_.path() / "PrintSpool"));
    EndClient(client);
}

}  // namespace
}  // namespace varnelle
