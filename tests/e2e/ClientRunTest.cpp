// The whole program: the built client started headless from a copy of its folder, on a page that
// this test serves, driving every command of the endpoint through <script> tags.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../testing/TempDir.h"
#include "ProgramTesting.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The web application's page: every command once, in order, then everything it got back.
const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var q = new URLSearchParams(location.search), port = q.get("port"), lines = ["href " + location.href];
var cy = "ef1=1001&ef2=%E5%BC%A0%E4%B8%89&ef31=a&ef32=b&ef41=c&ef42=d&ef5=e&certPwd=s1&limitPwd=s2&extPwd=s3&key1=k1&key2=k2&key3=k3&key4=k4";
var calls = [["cyicr",""],["cyicw",cy],["sqbicr",""],["sqbicw","cardinfo=0%7C1001"],
  ["print","Title=T&JFXM=J&TelNo=1&PayMoney=9.50&TelName=N&RestMoney=0&BillMemo=M&Adress=A&typ=3"],
  ["fcy",""],["fsqb",""],["setusno","usr=U8"],["qq","usr=12345"],["nosuch",""]];
var n = 0;
function next() {
  if (n == calls.length) {
    fetch("/report", {method: "POST", body: lines.join("\n")});
    return;
  }
  var c = calls[n++], name = "cb" + n, s = document.createElement("script");
  window[name] = function (r) { lines.push(c[0] + " " + JSON.stringify(r)); };
  s.onload = s.onerror = function () { if (lines.length == n) lines.push(c[0] + " none"); next(); };
  s.src = "http://127.0.0.1:" + port + "/?td=" + c[0] + "&callback=" + name + (c[1] ? "&" + c[1] : "");
  document.body.appendChild(s);
}
next();
</script></body></html>)";

// Serves the page and takes the report, on 127.0.0.1.
class PageServer {
public:
    // Port 0 lets the system choose a free port, which Port() then reads back from the acceptor.
    // The acceptor already listens when the thread starts in the body, so a page that connects
    // early is queued rather than refused.
    PageServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { Run(); });
    }
    // The thread may be blocked in accept, which does not look at stop_, so the destructor
    // connects to its own port to wake it. stop_ has to be set first: otherwise Run() could take
    // the connection as a normal one and block again, and the join would not return.
    ~PageServer() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    int Port() const { return acceptor_.local_endpoint().port(); }
    // Polls the atomic flag every 50 ms without taking m_, and gives up with false once the limit
    // has passed.
    bool WaitReport(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (reported_) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Returns a copy made under the lock, because the serving thread may still write report_.
    std::string Report() {
        std::lock_guard<std::mutex> lock(m_);
        return report_;
    }
    std::string PageTarget() {
        std::lock_guard<std::mutex> lock(m_);
        return pageTarget_;
    }

private:
    void Run() {
        while (!stop_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            // Checked again after accept so that the destructor's wake-up connection is dropped
            // unserved. A failed accept just goes round the loop.
            if (ec || stop_) continue;
            Serve(s);
        }
    }
    void Serve(tcp::socket& s) {
        testing::HttpRequest request;
        if (!testing::ReadRequest(s, request)) return;
        std::string reply = "";
        std::string type = "text/plain";
        {
            std::lock_guard<std::mutex> lock(m_);
            // A prefix match, since the client adds its own query to the page's address. The whole
            // target is kept so the test can check that query.
            if (request.target.rfind("/page.html", 0) == 0) {
                pageTarget_ = request.target;
                reply = kPage;
                type = "text/html; charset=utf-8";
            } else if (request.target == "/report") {
                report_ = request.body;
                // Set after report_ and under the same lock, so a caller that sees the flag and
                // then calls Report() gets the complete body.
                reported_ = true;
            }
        }
        // Any other target a browser asks for gets an empty text reply, so it is not left waiting.
        testing::WriteReply(s, type, reply);
    }

    // Declared before acceptor_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, reported_{false};
    std::mutex m_;
    std::string report_, pageTarget_;
};

// The program's folder as it would be installed: the executable and what it loads beside it.
void CopyProgram(const fs::path& from, const fs::path& to) {
    for (const auto& e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file()) continue;
        // Searching for ".so" anywhere in the name also takes versioned libraries such as
        // libx.so.5. Settings and logs lying in the build folder stay behind, so the run starts
        // without them.
        if (name == "varnelle" || name.find(".so") != std::string::npos || name == "PayMoney.frf")
            fs::copy_file(e.path(), to / name);
    }
}

// Splits each line at its first space, so "qq {...}" is stored under "qq" with the JSON as its
// value. A line without a space is dropped, and a repeated command keeps its last reply.
std::map<std::string, std::string> ReplyLines(const std::string& report) {
    std::map<std::string, std::string> lines;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return lines;
}

TEST(ClientRun, PageDrivesEveryCommandThroughTheEndpoint) {
    testing::TempDir dir;
    CopyProgram(VARNELLE_BIN_DIR, dir.path());
    PageServer server;
    const int port = testing::FreePort();
    testing::WriteFile(dir.path() / "cliconfig.ini",
                       "[GlbSet]\r\nCLIURL=http://127.0.0.1:" + std::to_string(server.Port()) +
                           "/page.html\r\nUSERNO=U7\r\nSYSNAME=E2E\r\nHTTPPORT=" +
                           std::to_string(port) + "\r\n");

    std::vector<std::string> env = testing::ProgramEnvironment(
        {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8", "VARNELLE_LINK_OPENER=/bin/true"});
    // These pointers lead into the strings of env, so env must stay alive and unchanged until the
    // spawn.
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = (dir.path() / "varnelle").string();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    // Started from another folder: nothing may depend on the working directory.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Covers the early returns of the ASSERT macros. waitpid gives 0 only while the child still
    // runs, and only then is it killed and reaped. Being declared after server and dir, it is
    // destroyed before them, so the client is gone before its page server and folder are.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    ASSERT_TRUE(server.WaitReport(90s)) << "the page reported nothing";
    const auto lines = ReplyLines(server.Report());

    const std::string target = server.PageTarget();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(target, m,
                                 std::regex(R"(/page\.html\?usr=U7&clisn=([0-9A-F]{32})&lty=1&port=(\d+))")))
        << target;
    // The client tells the page its endpoint port in the query, and it must be the HTTPPORT
    // written above.
    EXPECT_EQ(m[2].str(), std::to_string(port));
    EXPECT_EQ(lines.at("href"), "http://127.0.0.1:" + std::to_string(server.Port()) + target);

    const std::string empty = R"({"code":0,"msg":"","otherinfo":"","cardmes":""})";
    // The at() calls throw if the page sent no line for a command, which fails the test too. A
    // script whose callback did not run is reported as "none" and matches no expected reply.
    EXPECT_EQ(lines.at("fcy"), R"({"code":0,"msg":"卸载成功","otherinfo":"","cardmes":""})");
    EXPECT_EQ(lines.at("nosuch"), empty);
    EXPECT_EQ(lines.at("fsqb"), empty);
    EXPECT_EQ(lines.at("setusno"), empty);
    EXPECT_EQ(lines.at("print"), empty);
    EXPECT_EQ(lines.at("qq"), R"({"code":0,"msg":"","otherinfo":"12345","cardmes":""})");
    // Seven file fields have six bars between them and three parameters have two. The contents are
    // left open, even empty.
    EXPECT_TRUE(std::regex_match(lines.at("cyicr"),
                                 std::regex(R"(\{"code":0,"msg":"<ReadFiles>[^|]*(\|[^|]*){6}</ReadFiles>)"
                                            R"(<ReadFileParameter>[^|]*(\|[^|]*){2}</ReadFileParameter>",.*)")))
        << lines.at("cyicr");
    // Any result code passes here, negative ones included; only the empty msg is fixed.
    EXPECT_TRUE(std::regex_match(lines.at("cyicw"), std::regex(R"(\{"code":-?\d+,"msg":"".*)")))
        << lines.at("cyicw");
    EXPECT_TRUE(std::regex_match(lines.at("sqbicr"), std::regex(R"(\{"code":0,.*)")))
        << lines.at("sqbicr");
    // The reply to setusno is empty, so the stored value is the proof: U7 from the start settings
    // has become U8.
    EXPECT_NE(testing::ReadFile(dir.path() / "cliconfig.ini").find("USERNO=U8"), std::string::npos);

    // The system ends the program: a clean close, no question asked.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    // Waits up to 300 times 50 ms, which is 15 s. If the program never ends, status keeps its -1,
    // which does not count as a normal exit, and the assertion below fails.
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(WIFEXITED(status)) << "still running or killed: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child is already reaped, so its number may be given to another process and must not be
    // signalled.
    reaper.pid = 0;
    EXPECT_FALSE(testing::PortAnswers(port));

    std::string log;
    for (const auto& e : fs::directory_iterator(dir.path() / "Log")) log += testing::ReadFile(e.path());
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: )";
    // The callback numbers follow the page's order of calls: cyicw is second, so cb2, and fcy
    // sixth, so cb6. The dot does not match a line end, so the masked certPwd and key4 must stand
    // in the same log line as ef1.
    for (const std::string& expected :
         {stamp + R"(td=fcy&callback=cb6&\r)",
          stamp + R"(cb6\(\{"code":0,"msg":"卸载成功","otherinfo":"","cardmes":""\}\);\r)",
          stamp + R"(td=cyicw&callback=cb2&ef1=1001&ef2=张三&.*certPwd=\*\*\*&.*key4=\*\*\*&\r)",
          stamp + R"(td=nosuch&callback=cb10&\r)"}) {
        EXPECT_TRUE(std::regex_search(log, std::regex(expected))) << expected << "\n" << log;
    }
}

}  // namespace
}  // namespace varnelle

namespace varnelle {
namespace {

// Started as one of the engine's own subprocesses: ends at once, touching nothing of the client.
TEST(ClientRun, EngineSubprocessArgumentEndsAtOnce) {
    testing::TempDir dir;
    CopyProgram(VARNELLE_BIN_DIR, dir.path());
    // The second spelling checks that the argument is recognised whatever its case.
    for (const char* arg : {"--type=renderer", "--TYPE=gpu-process"}) {
        SCOPED_TRACE(arg);
        std::string exe = (dir.path() / "varnelle").string();
        std::string a = arg;
        char* argv[] = {exe.data(), a.data(), nullptr};
        char* envp[] = {const_cast<char*>("QT_QPA_PLATFORM=offscreen"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
        int status = -1;
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(25ms);
        // Reached with status still -1 when 200 waits of 25 ms, 5 s in all, were not enough. The
        // child is removed, but status stays as it was, so the assertion below still fails.
        if (!WIFEXITED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The test put neither of these in the folder, so finding one would mean that the
        // subprocess had started up as the client.
        EXPECT_FALSE(fs::exists(dir.path() / "Log"));
        EXPECT_FALSE(fs::exists(dir.path() / "cliconfig.ini"));
    }
}

}  // namespace
}  // namespace varnelle
