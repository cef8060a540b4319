// The whole program against pages that are not its own: the built client runs on its start page,
// and headless Chromium, as any other browser on the counter machine, opens the same page from
// another origin (another port, and a name that resolves to 127.0.0.1). Only the client's own page
// gets its commands run; with HTTPOPEN=1 the other page's calls run again, except through a name
// that is not loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../testing/TempDir.h"
#include "ProgramTesting.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A card write would be the same: a user number stored, a chat link opened, by a script tag, a
// fetch the page would read, and a no-cors fetch through the page's own host name (which for
// evil.test is DNS rebinding: Host evil.test:PORT at the endpoint).
const char* kPage = R"(<!DOCTYPE html><html><body><script>
var q = new URLSearchParams(location.search), tag = q.get("tag") || "own", ep = "@EP@", lines = [];
console.log("at http://127.0.0.1:" + ep + "/?td=cyicw&certPwd=ab%26Kk9&key1=Kk9\nforged line");
var pending = 3;
function done(line) {
  lines.push(line);
  if (--pending == 0) fetch("@REPORT@?tag=" + tag, {method: "POST", body: lines.join("\n")});
}
window.cb1 = function (r) { lines.push("script-reply " + JSON.stringify(r)); };
var s = document.createElement("script");
s.onload = function () { done("script loaded"); };
s.onerror = function () { done("script failed"); };
s.src = "http://127.0.0.1:" + ep + "/?callback=cb1&td=setusno&usr=S" + tag;
document.body.appendChild(s);
fetch("http://localhost:" + ep + "/?td=qq&usr=F" + tag).then(function (r) { return r.text(); })
  .then(function (t) { done("fetch read " + t); }, function () { done("fetch failed"); });
fetch("http://" + (location.hostname || "127.0.0.1") + ":" + ep + "/?td=qq&usr=R" + tag, {mode: "no-cors"})
  .then(function (r) { done("rebind " + r.type); }, function () { done("rebind failed"); });
</script></body></html>)";

// Serves the page (with the endpoint's port in it) and takes each page's report, on 127.0.0.1.
class PageServer {
public:
    explicit PageServer(int endpointPort)
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        page_ = std::regex_replace(kPage, std::regex("@EP@"), std::to_string(endpointPort));
        // Every page reports here, wherever it came from (a page on disk too).
        page_ = std::regex_replace(page_, std::regex("@REPORT@"),
                                   "http://127.0.0.1:" + std::to_string(Port()) + "/report");
        thread_ = std::thread([this] { Run(); });
    }
    const std::string& Page() const { return page_; }
    ~PageServer() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    int Port() const { return acceptor_.local_endpoint().port(); }
    // The report of the page opened with that tag, empty when none came within the limit.
    std::string WaitReport(const std::string& tag, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (reports_.count(tag)) return reports_[tag];
            }
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    void Forget(const std::string& tag) {
        std::lock_guard<std::mutex> lock(m_);
        reports_.erase(tag);
    }

private:
    // A connection each on its own thread: a browser opens connections ahead and may send nothing
    // on them, and one that stays silent for 2 s is closed.
    void Run() {
        std::vector<std::thread> served;
        while (!stop_) {
            auto s = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*s, ec);
            if (ec || stop_) continue;
            const timeval wait{2, 0};
            setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            served.emplace_back([this, s] { Serve(*s); });
        }
        for (auto& t : served) t.join();
    }
    void Serve(tcp::socket& s) {
        testing::HttpRequest request;
        if (!testing::ReadRequest(s, request)) return;
        std::string reply, type = "text/plain";
        if (request.target.rfind("/page.html", 0) == 0) {
            reply = page_;
            type = "text/html; charset=utf-8";
        } else if (request.target.rfind("/report?tag=", 0) == 0) {
            std::lock_guard<std::mutex> lock(m_);
            reports_[request.target.substr(12)] = request.body;
        }
        testing::WriteReply(s, type, reply);
    }

    std::string page_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::map<std::string, std::string> reports_;
};

std::string FindChromium() {
    if (const char* set = std::getenv("VARNELLE_CHROMIUM"); set && *set) return set;
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(path)) return path;
    return {};
}

// A process of ours: killed and reaped when it goes out of scope.
class Child {
public:
    // Its standard output and error go to output.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
        std::vector<std::string> a = args, e = env;
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(SIGKILL); }
    bool Started() const { return pid_ > 0; }
    // SIGTERM, then the exit status once it has ended (-1 if it did not within 15 s).
    int Stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int status = -1;
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = 0;
};

class ForeignPage : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = FindChromium();
        ASSERT_FALSE(chromium_.empty()) << "no chromium (scripts/install-deps installs it)";
        for (const auto& e : fs::directory_iterator(VARNELLE_BIN_DIR)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && (name == "varnelle" || name.find(".so") != std::string::npos))
                fs::copy_file(e.path(), dir_.path() / name);
        }
        opener_ = dir_.path() / "opener";
        testing::WriteFile(
            opener_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_.path() / "links").string() + "\"\n");
        fs::permissions(opener_, fs::perms::owner_all);
    }

    // cliUrl empty: the own server's page.
    void StartClient(bool open, std::string cliUrl = "") {
        if (cliUrl.empty()) cliUrl = "http://127.0.0.1:" + std::to_string(own_.Port()) + "/page.html";
        testing::WriteFile(dir_.path() / "cliconfig.ini",
                           "[GlbSet]\r\nCLIURL=" + cliUrl + "\r\nUSERNO=U0\r\nHTTPPORT=" +
                               std::to_string(port_) + "\r\n" + (open ? "HTTPOPEN=1\r\n" : ""));
        client_ = std::make_unique<Child>(
            std::vector<std::string>{(dir_.path() / "varnelle").string()},
            testing::ProgramEnvironment(
                {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8", "VARNELLE_LINK_OPENER=" + opener_.string()}),
            dir_.path() / "output.txt");
        ASSERT_TRUE(client_->Started());
    }
    void StopClient() {
        const int status = client_->Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Headless Chromium on a page of the foreign server, until the page has reported.
    std::string OpenInChromium(const std::string& host, const std::string& tag) {
        testing::TempDir profile;
        std::vector<std::string> args = {chromium_,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.path().string(),
                                         "--host-resolver-rules=MAP evil.test 127.0.0.1"};
        if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
        args.push_back("http://" + host + ":" + std::to_string(foreign_.Port()) + "/page.html?tag=" + tag);
        Child browser(args, testing::ProgramEnvironment({}), profile.path() / "output.txt");
        EXPECT_TRUE(browser.Started());
        const std::string report = foreign_.WaitReport(tag, 60s);
        browser.Stop(SIGKILL);
        return report;
    }

    std::string Settings() { return testing::ReadFile(dir_.path() / "cliconfig.ini"); }
    std::string Links() {
        const fs::path p = dir_.path() / "links";
        return fs::exists(p) ? testing::ReadFile(p) : std::string();
    }
    std::string Log() {
        std::string log;
        if (fs::exists(dir_.path() / "Log"))
            for (const auto& e : fs::directory_iterator(dir_.path() / "Log"))
                log += testing::ReadFile(e.path());
        return log;
    }

    testing::TempDir dir_;
    std::string chromium_;
    fs::path opener_;
    int port_ = testing::FreePort();
    PageServer own_{port_}, foreign_{port_};
    std::unique_ptr<Child> client_;
};

TEST_F(ForeignPage, OnlyTheClientsOwnPageDrivesTheEndpoint) {
    StartClient(false);
    // The client's own start page: its calls run, and its CORS fetch (a preflight first, for the
    // header its browser adds) can be read.
    const std::string own = own_.WaitReport("own", 90s);
    ASSERT_FALSE(own.empty()) << "the client's page reported nothing";
    EXPECT_NE(own.find("script loaded"), std::string::npos) << own;
    EXPECT_NE(own.find(R"(script-reply {"code":0)"), std::string::npos) << own;
    EXPECT_NE(Settings().find("USERNO=Sown\r\n"), std::string::npos);
    EXPECT_NE(own.find(R"(fetch read ({"code":0,"msg":"","otherinfo":"Fown","cardmes":""});)"),
              std::string::npos)
        << own;
    EXPECT_NE(Links().find("uin=Fown"), std::string::npos);
    EXPECT_NE(Links().find("uin=Rown"), std::string::npos);

    // The same page from another origin in another browser: nothing runs, nothing is read.
    const std::string linksBefore = Links();
    for (const std::string host : {"127.0.0.1", "evil.test"}) {
        const std::string tag = host == "evil.test" ? "B1" : "A1";
        const std::string report = OpenInChromium(host, tag);
        ASSERT_FALSE(report.empty()) << host << ": the page reported nothing";
        EXPECT_NE(report.find("script failed"), std::string::npos) << host << "\n" << report;
        EXPECT_EQ(report.find("script-reply"), std::string::npos) << host << "\n" << report;
        EXPECT_NE(report.find("fetch failed"), std::string::npos) << host << "\n" << report;
    }
    EXPECT_NE(Settings().find("USERNO=Sown\r\n"), std::string::npos);
    EXPECT_EQ(Links(), linksBefore);
    const std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(: HTTP 403 GET /\?[^\r\n]*(A1|B1) Host: [^\r\n]*\r\n)")))
        << log;
    EXPECT_EQ(log.find("usr=SA1&"), std::string::npos);  // no request line: the road never ran
    StopClient();
    // The page's console message reaches standard error masked, on one line.
    const std::string output = testing::ReadFile(dir_.path() / "output.txt");
    EXPECT_NE(output.find("/?td=cyicw&certPwd=***&key1=***\\nforged line"), std::string::npos) << output;
    EXPECT_EQ(output.find("Kk9"), std::string::npos) << output;

    // Opened: the other page's script call runs again (so this test can fail); a name that is not
    // loopback still cannot reach it.
    own_.Forget("own");
    StartClient(true);
    ASSERT_FALSE(own_.WaitReport("own", 90s).empty()) << "the client's page reported nothing";
    const std::string opened = OpenInChromium("evil.test", "B2");
    EXPECT_NE(opened.find("script loaded"), std::string::npos) << opened;
    EXPECT_NE(opened.find(R"(script-reply {"code":0)"), std::string::npos) << opened;
    EXPECT_NE(Settings().find("USERNO=SB2\r\n"), std::string::npos);
    EXPECT_NE(Links().find("uin=FB2"), std::string::npos);  // run, though the page cannot read it
    EXPECT_EQ(Links().find("uin=RB2"), std::string::npos);  // Host evil.test: refused
    StopClient();
}

// The demo deployment: the start page is a file on disk. Its calls run; the same page opened in
// another browser, from another origin, gets nothing.
TEST_F(ForeignPage, AStartPageOnDiskIsTheClientsOwnToo) {
    const fs::path page = dir_.path() / "page.html";
    testing::WriteFile(page, own_.Page());
    StartClient(false, "file://" + page.string());
    const std::string own = own_.WaitReport("own", 90s);
    ASSERT_FALSE(own.empty()) << "the client's page reported nothing";
    EXPECT_NE(own.find(R"(script-reply {"code":0)"), std::string::npos) << own;
    EXPECT_NE(Settings().find("USERNO=Sown\r\n"), std::string::npos);
    EXPECT_NE(Links().find("uin=Rown"), std::string::npos);

    const std::string foreign = OpenInChromium("127.0.0.1", "A3");
    ASSERT_FALSE(foreign.empty());
    EXPECT_NE(foreign.find("script failed"), std::string::npos) << foreign;
    EXPECT_NE(Settings().find("USERNO=Sown\r\n"), std::string::npos);
    EXPECT_EQ(Links().find("uin=RA3"), std::string::npos);
    StopClient();
}

}  // namespace
}  // namespace varnelle
