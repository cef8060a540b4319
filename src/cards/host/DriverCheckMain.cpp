// varnelle-driver-check <library> [a|b]: runs a card-reader driver through the client's contract
// and prints what it finds, for a vendor before installing the driver.
//
// 1. In a child process, the driver's functions are called directly, from one thread, in the
//    client's order: the interface version, every function of the header, every status and output
//    (a status other than 0 and 1, an error message left on success, one text given as both result
//    and error, which the client would free twice; NULL texts), free_text(NULL), reader A's fresh
//    instance as after -1. Each text is freed once, right after its call. A crash or an exit there
//    is reported with the call it happened in.
// 2. Through the client's own adapters with the driver in a reader host (varnelle-reader-host
//    beside this program), the page's commands are sent and the replies the page would get are
//    printed with the log lines they wrote.
// Exit status: 0 when nothing was found, 1 otherwise, 2 on bad arguments.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cards/DriverLibrary.h"
#include "cards/ElecReader.h"
#include "cards/ReaderLog.h"
#include "cards/YhReader.h"
#include "cards/driver/varnelle_reader_a.h"
#include "cards/driver/varnelle_reader_b.h"
#include "cards/host/HostBinding.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/Log.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

// Each process has its own copy after the fork, so DirectChecks passes the child's count to the
// parent in the exit status. A count above zero makes main return 1.
int problems = 0;

void Problem(const std::string& text) {
    std::printf("  PROBLEM: %s\n", text.c_str());
    // Flushed line by line, so what was printed before a driver crash is not lost with the child's
    // buffer.
    std::fflush(stdout);
    ++problems;
}
void Note(const std::string& text) {
    std::printf("  ok: %s\n", text.c_str());
    std::fflush(stdout);
}

// ---- Direct calls, in a child process. ----

using TextFn = int32_t (*)(void*, char**, char**);
using FreeFn = void (*)(char*);

// Used in the child only. DirectChecks loads lib and CheckExports sets freeText; both must have
// happened before Returned is given a text, because it frees through freeText.
struct Direct {
    void* lib = nullptr;
    FreeFn freeText = nullptr;
    std::set<const char*> live;  // texts returned and not yet freed

    // A missing symbol counts as a problem and gives nullptr. Past CheckExports the callers cast
    // and call the result without a test, so a function used there must also be in that reader's
    // names list.
    void* Need(const std::string& name) {
        void* f = ::dlsym(lib, name.c_str());
        if (f == nullptr) Problem("missing function " + name + " (the client refuses the driver)");
        return f;
    }

    // One call that returns a status and a text; checks what the contract asks of both.
    void Returned(const std::string& call, int32_t status, char* text, char* error, bool hasText) {
        if (status != VARNELLE_DRIVER_OK && status != VARNELLE_DRIVER_FAILED) {
            Problem(call + " returned status " + std::to_string(status) + " (only 0 and 1 exist)");
        }
        if (status == VARNELLE_DRIVER_OK && error != nullptr) {
            Problem(call + " succeeded but set *error (it is freed, but a driver leaves it NULL)");
        }
        for (char* t : {text, error}) {
            if (t == nullptr) continue;
            // live is emptied again at the end of every call, so the insert fails only when text
            // and error are the same pointer: the first goes in, the second is found there.
            if (!live.insert(t).second) {
                Problem(call + " returned a text it had already returned (the client frees every text once)");
            }
        }
        // hasText is false for create, open_reader and write_card, which have no text output and
        // pass nullptr here; without it their successes would be noted as missing texts.
        if (status == VARNELLE_DRIVER_OK && hasText && text == nullptr) {
            Note(call + " gave no text (NULL): the client reads it as empty");
        }
        // A failure is an answer the contract allows, for example with no card in place, so it is
        // noted and not counted.
        if (status != VARNELLE_DRIVER_OK) {
            Note(
                call + " failed: " +
                (error != nullptr ? "\"" + std::string(error) + "\"" : "no message, the log names the call"));
        } else if (text != nullptr) {
            Note(call + " -> \"" + std::string(text).substr(0, 80) + "\"");
        }
        // Freed as the client frees them: each once, after the call.
        for (char* t : {text, error}) {
            if (t == nullptr) continue;
            live.erase(t);
            freeText(t);
        }
    }
};

// Reports in the parent which call the child was in when it ended.
void Step(int fd, const std::string& call) {
    // Written straight to the pipe, unbuffered, and before the call it names, so the name reaches
    // the parent even if the driver then crashes.
    const std::string line = call + "\n";
    if (::write(fd, line.data(), line.size()) < 0) return;
}

// The steps both readers start with: the interface version, every function of the header
// (prefix + each of names), then free_text(NULL). False after a problem.
bool CheckExports(Direct& d, int stepFd, const std::string& prefix, int32_t expected,
                  const std::vector<std::string>& names) {
    Step(stepFd, prefix + "abi_version");
    auto version = reinterpret_cast<int32_t (*)()>(d.Need(prefix + "abi_version"));
    if (version == nullptr) return false;
    if (version() != expected) {
        Problem("interface version " + std::to_string(version()) + ", the client needs " +
                std::to_string(expected));
        return false;
    }
    Note("interface version " + std::to_string(version()));
    bool all = true;
    // Need stands on the left of && so that it runs for each name even after one was missing, and
    // a single run reports every gap.
    for (const std::string& n : names) all = d.Need(prefix + n) != nullptr && all;
    if (!all) return false;
    // Dropping the last character turns varnelle_reader_a_ into the header's name,
    // varnelle_reader_a.h.
    Note("every function of " + prefix.substr(0, prefix.size() - 1) + ".h is exported");
    d.freeText = reinterpret_cast<FreeFn>(d.Need(prefix + "free_text"));
    Step(stepFd, prefix + "free_text(NULL)");
    d.freeText(nullptr);
    return true;
}

// A fresh instance through prefix + "create"; nullptr after a problem.
template <typename Reader>
Reader* Create(Direct& d, int stepFd, const std::string& prefix) {
    auto create = reinterpret_cast<int32_t (*)(Reader**, char**)>(d.Need(prefix + "create"));
    Reader* reader = nullptr;
    char* error = nullptr;
    Step(stepFd, prefix + "create");
    const int32_t created = create(&reader, &error);
    d.Returned("create", created, nullptr, error, false);
    // A driver that returns VARNELLE_DRIVER_FAILED, say with no device attached, gets a note from
    // Returned and no problem. The caller then ends its direct checks, and the page's commands
    // still follow.
    if (created != VARNELLE_DRIVER_OK) return nullptr;
    if (reader == nullptr) Problem("create succeeded without an instance");
    return reader;
}

int CheckReaderA(Direct& d, int stepFd) {
    std::vector<std::string> names = {"create", "destroy", "free_text", "open_reader", "write_card"};
    for (int i = 1; i <= 7; ++i) names.push_back("read_file_text" + std::to_string(i));
    for (int i = 1; i <= 3; ++i) names.push_back("read_param_text" + std::to_string(i));
    if (!CheckExports(d, stepFd, "varnelle_reader_a_", VARNELLE_READER_A_ABI_VERSION, names)) return 1;
    auto destroy = reinterpret_cast<void (*)(varnelle_reader_a*)>(d.Need("varnelle_reader_a_destroy"));
    auto open = reinterpret_cast<int32_t (*)(varnelle_reader_a*, int32_t, int16_t*, char**)>(
        d.Need("varnelle_reader_a_open_reader"));
    auto write =
        reinterpret_cast<int32_t (*)(varnelle_reader_a*, const char* const*, int32_t, int16_t*, char**)>(
            d.Need("varnelle_reader_a_write_card"));
    // Two rounds: the second on a fresh instance, as after OpenReader's -1.
    for (int round = 1; round <= 2; ++round) {
        varnelle_reader_a* reader = Create<varnelle_reader_a>(d, stepFd, "varnelle_reader_a_");
        if (reader == nullptr) return 1;
        int16_t result = 0;
        char* error = nullptr;
        Step(stepFd, "varnelle_reader_a_open_reader");
        const int32_t opened = open(reader, 0, &result, &error);
        d.Returned("open_reader(0)", opened, nullptr, error, false);
        // The result is read only on VARNELLE_DRIVER_OK, since outputs mean nothing after a
        // failure. A nonzero result, -1 included, is noted and skips the card texts of this round.
        if (opened == VARNELLE_DRIVER_OK) Note("open_reader result " + std::to_string(result));
        if (opened == VARNELLE_DRIVER_OK && result == 0) {
            for (int i = 1; i <= 10; ++i) {
                // i runs over both groups in the header's order: 7 gives read_file_text7, 8 gives
                // read_param_text1 and 10 gives read_param_text3.
                const std::string name =
                    i <= 7 ? "read_file_text" + std::to_string(i) : "read_param_text" + std::to_string(i - 7);
                auto fn = reinterpret_cast<int32_t (*)(varnelle_reader_a*, char**, char**)>(
                    d.Need("varnelle_reader_a_" + name));
                char* text = nullptr;
                error = nullptr;
                Step(stepFd, "varnelle_reader_a_" + name);
                const int32_t status = fn(reader, &text, &error);
                d.Returned(name, status, text, error, true);
                if (status != VARNELLE_DRIVER_OK) break;
            }
        }
        // Done in the first round only, and whatever open_reader gave, so write_card is called
        // once even when no card could be opened.
        if (round == 1) {
            std::array<const char*, 14> fields{};
            // Replaces the null pointers of the value-initialised array: the header gives the
            // driver "" for an absent field, not NULL.
            fields.fill("");
            error = nullptr;
            Step(stepFd, "varnelle_reader_a_write_card");
            const int32_t wrote = write(reader, fields.data(), 0, &result, &error);
            d.Returned("write_card(14 empty texts, 0)", wrote, nullptr, error, false);
            if (wrote == VARNELLE_DRIVER_OK) Note("write_card result " + std::to_string(result));
        }
        Step(stepFd, "varnelle_reader_a_destroy");
        destroy(reader);
    }
    return 0;
}

int CheckReaderB(Direct& d, int stepFd) {
    if (!CheckExports(d, stepFd, "varnelle_reader_b_", VARNELLE_READER_B_ABI_VERSION,
                      {"create", "destroy", "free_text", "init_reader", "close_reader", "read_files_text",
                       "read_parameter_text", "write_card_info"}))
        return 1;
    auto destroy = reinterpret_cast<void (*)(varnelle_reader_b*)>(d.Need("varnelle_reader_b_destroy"));
    varnelle_reader_b* reader = Create<varnelle_reader_b>(d, stepFd, "varnelle_reader_b_");
    if (reader == nullptr) return 1;
    using Op = std::function<int32_t(char**, char**)>;
    const auto fn = [&](const char* name) { return d.Need(std::string("varnelle_reader_b_") + name); };
    // The order is that of TYhReader::Core: Read closes, initialises, then reads both texts, and
    // Write writes and closes. Unlike there, a failure does not end the sequence, so the later
    // functions are still tried.
    const std::vector<std::pair<std::string, Op>> calls = {
        {"close_reader",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, char**, char**)>(fn("close_reader"))(
                 reader, t, e);
         }},
        {"init_reader(\"QZT\")",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, const char*, char**, char**)>(
                 fn("init_reader"))(reader, "QZT", t, e);
         }},
        {"read_files_text",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, char**, char**)>(fn("read_files_text"))(
                 reader, t, e);
         }},
        {"read_parameter_text",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, char**, char**)>(
                 fn("read_parameter_text"))(reader, t, e);
         }},
        {"write_card_info(\"\")",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, const char*, char**, char**)>(
                 fn("write_card_info"))(reader, "", t, e);
         }},
        {"close_reader",
         [&](char** t, char** e) {
             return reinterpret_cast<int32_t (*)(varnelle_reader_b*, char**, char**)>(fn("close_reader"))(
                 reader, t, e);
         }},
    };
    for (const auto& [name, call] : calls) {
        char* text = nullptr;
        char* error = nullptr;
        // Cuts off the argument shown in the name: init_reader("QZT") becomes init_reader. Without
        // a parenthesis find gives npos and substr keeps the whole name.
        Step(stepFd, "varnelle_reader_b_" + name.substr(0, name.find('(')));
        const int32_t status = call(&text, &error);
        d.Returned(name, status, text, error, true);
    }
    Step(stepFd, "varnelle_reader_b_destroy");
    destroy(reader);
    return 0;
}

// Runs the direct checks in a child; a crash or an exit there is a problem named by its call.
void DirectChecks(const std::string& library, char reader) {
    std::printf("direct calls, one thread, in the client's order:\n");
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    int steps[2];
    if (::pipe(steps) != 0) {
        Problem("no pipe for the child");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(steps[0]);
        Direct d;
        // RTLD_NOW resolves the library's undefined functions here, so one that cannot be found
        // shows as a load error and not as a crash in a later call.
        d.lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (d.lib == nullptr) {
            Problem(std::string("cannot be loaded: ") + ::dlerror());
        } else {
            (reader == 'a' ? CheckReaderA : CheckReaderB)(d, steps[1]);
        }
        // Marks a child that got to its end; the parent takes any other last line as the call the
        // driver ended in. It is also written after a failed load or a missing function, as those
        // are already counted.
        Step(steps[1], "done");
        // Needed because _Exit does not flush stdio. It also skips exit handlers and static
        // destructors, the driver's included.
        std::fflush(stdout);
        // Only the low eight bits of an exit status reach the parent, so 256 problems would read
        // as 0; hence the cap.
        std::_Exit(problems > 100 ? 100 : problems);
    }
    ::close(steps[1]);
    // The pipe is read to its end before waitpid: a child blocked on a full pipe would never exit
    // while the parent waited for it. That end is reached only because the parent has closed its
    // own write end.
    std::string log;
    char chunk[256];
    ssize_t n = 0;
    while ((n = ::read(steps[0], chunk, sizeof chunk)) > 0) log.append(chunk, static_cast<size_t>(n));
    ::close(steps[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, end = 0; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(log.substr(at, end - at));
    }
    // An empty log means the child ended before its first Step, which comes after dlopen, so it
    // was the loading itself that ended it.
    const std::string last = lines.empty() ? "loading the library" : lines.back();
    if (last != "done") {
        // An exit counts as a problem even with code 0, since a driver function has to return to
        // its caller. The code is not the child's problem count here, so it is only printed.
        const std::string how =
            WIFSIGNALED(status) ? "crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                                : "ended the process (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
        Problem("the driver " + how + " during " + last +
                "; the client survives it in a reader host, the call fails");
    } else if (WIFEXITED(status)) {
        problems += WEXITSTATUS(status);
    }
}

// ---- The page's commands through the client's adapters, the driver in a reader host. ----

class CommandRun {
public:
    // folder must end with a slash, since "Log" is appended to it directly.
    explicit CommandRun(std::string folder) : folder_(std::move(folder)) {}

    // Prints the reply and the log lines the command wrote.
    void Show(const std::string& command, int code, const std::string& msg, const std::string& otherinfo,
              const std::string& cardmes) {
        std::printf("  %s -> code %d, msg \"%s\", otherinfo \"%s\", cardmes \"%s\"\n", command.c_str(), code,
                    LocalToUtf8(msg).c_str(), LocalToUtf8(otherinfo).c_str(), LocalToUtf8(cardmes).c_str());
        for (const std::string& line : NewLogLines()) {
            std::printf("      log: %s\n", line.c_str());
            // In the reply a host that died is just a failed call, so this log line is what gets
            // it counted. The words must match those the client logs; otherwise the line is
            // printed but not counted.
            if (line.find("the reader host ended") != std::string::npos) ++problems;
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::string> NewLogLines() {
        std::string text;
        // The error_code form gives an empty loop instead of an exception when the Log folder does
        // not exist.
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(folder_ + "Log", ignored)) {
            std::FILE* f = std::fopen(e.path().c_str(), "rb");
            if (f == nullptr) continue;
            char chunk[4096];
            size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
            std::fclose(f);
        }
        std::vector<std::string> lines;
        // seen_ is a byte offset into the joined text, moved past each complete line. With "ab",
        // its \r\n and then "cd", the call returns "ab" and sets seen_ to 4; "cd" waits until its
        // own line end is written.
        for (size_t at = seen_, end = 0; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = text.substr(at, end - at);
            // Drops everything up to the first ": "; a line without one is kept whole.
            const size_t stamp = line.find(": ");
            lines.push_back(LocalToUtf8(stamp == std::string::npos ? line : line.substr(stamp + 2)));
            seen_ = end + 2;
        }
        return lines;
    }

    std::string folder_;
    size_t seen_ = 0;
};

void PageCommands(const std::string& library, char reader) {
    std::printf("the page's commands, the driver in a reader host:\n");
    std::fflush(stdout);
    // Taken before the executable directory is redirected below: the host program stays beside
    // this one, while the driver is looked for in the temporary folder.
    const std::string host = ExecutableDirectory() + "varnelle-reader-host";
    char pattern[] = "/tmp/varnelle-driver-check.XXXXXX";
    // mkdtemp replaces the X's in the array itself, so from here on pattern is the folder's real
    // path.
    if (::mkdtemp(pattern) == nullptr) {
        Problem("no temporary folder");
        return;
    }
    const std::string folder = std::string(pattern) + "/";
    const std::string name = std::string("libvarnelle-reader-") + reader + ".so";
    std::error_code error;
    // Gives the driver the file name the client looks for, whatever the vendor's file is called.
    // The target is absolute because a relative one would be resolved from the temporary folder.
    fs::create_symlink(fs::absolute(library), folder + name, error);
    SetExecutableDirectoryForTesting(folder);
    const std::string readerName = std::string("reader ") + static_cast<char>(reader - 'a' + 'A');
    // Captures by value, because TYhReader runs its factory later and on the worker thread.
    host::HostLauncher launch = [host, folder, reader, readerName] {
        return host::StartHostProcess(host, {std::string(1, reader), folder}, readerName);
    };
    CommandRun run(folder);
    if (reader == 'a') {
        TElecReader elec(host::MakeElecHostFactory(launch));
        std::string msg, otherinfo;
        // The first pass ends with Release, so the second shows whether the reader can be used
        // again after it.
        for (int pass = 1; pass <= 2; ++pass) {
            int code = elec.ReadCyCard(msg, otherinfo);
            run.Show("cyicr", code, msg, otherinfo, "");
            code = elec.WriteCyCard("ef1=1&ef2=2&");
            run.Show("cyicw ef1=1 ef2=2", code, "", "", "");
            if (pass == 1) {
                elec.Release();
                run.Show("fcy", 0, LogText("卸载成功"), "", "");
            }
        }
        elec.Shutdown(std::chrono::seconds(3));
    } else {
        TYhReader yh(host::MakeYhHostFactory(launch));
        // Core keeps its wrapper between commands, so once the first pass has created one, the
        // second reads through it again after the write's close.
        for (int pass = 1; pass <= 2; ++pass) {
            std::string msg, otherinfo, cardmes;
            int code = yh.ReadSqbCard(msg, otherinfo, cardmes);
            run.Show("sqbicr", code, msg, otherinfo, cardmes);
            code = yh.WriteSqbCard("cardinfo=0|check&");
            run.Show("sqbicw cardinfo=0|check", code, "", "", "");
        }
        // Driver errors in a read or write are caught in Core and come back as code -1, while
        // CloseReader rethrows them to its caller.
        try {
            yh.CloseReader();
            run.Show("fsqb", 0, "", "", "");
        } catch (const std::exception& e) {
            // fsqb leaves a failing close_reader to the endpoint's own error handling.
            std::printf("  fsqb -> close_reader failed, left to the endpoint: %s\n",
                        LocalToUtf8(e.what()).c_str());
            run.Show("fsqb", 0, "", "", "");
        }
        // Has the wrapper freed on the worker thread, waiting at most three seconds, before the
        // folder its host was started with is removed.
        yh.Shutdown(std::chrono::seconds(3));
    }
    SetExecutableDirectoryForTesting({});
    // remove_all deletes a symbolic link without following it, so the vendor's library stays in
    // place.
    fs::remove_all(pattern, error);
}

}  // namespace
}  // namespace varnelle

int main(int argc, char** argv) {
    using namespace varnelle;
    if (argc < 2 || argc > 3 ||
        (argc == 3 && std::strcmp(argv[2], "a") != 0 && std::strcmp(argv[2], "b") != 0)) {
        std::fprintf(stderr, "usage: %s <driver library> [a|b]\n", argv[0]);
        return 2;
    }
    const std::string library = argv[1];
    char reader = argc == 3 ? argv[2][0] : 0;
    if (reader == 0) {
        const bool a = ExportsSymbol(library, "varnelle_reader_a_abi_version");
        const bool b = ExportsSymbol(library, "varnelle_reader_b_abi_version");
        // Equal answers mean both interfaces or neither; the reader cannot be told from the
        // library then, and the user has to name it.
        if (a == b) {
            std::fprintf(stderr, "%s: %s; name the reader (a or b)\n", library.c_str(),
                         a ? "exports both readers' interfaces" : "exports neither reader's interface");
            return 2;
        }
        reader = a ? 'a' : 'b';
    }
    std::printf("%s as reader %c\n", library.c_str(), reader - 'a' + 'A');
    if (ExportsSymbol(library, "varnelle_simulator_driver")) {
        Problem(
            "exports varnelle_simulator_driver: the client would take it for its own simulator and load it "
            "in-process");
    }
    DirectChecks(library, reader);
    // Runs even when the direct checks found problems, so one run shows both views of the driver.
    PageCommands(library, reader);
    // The text for zero has no conversion in it, and printf ignores the extra argument.
    std::printf(problems == 0 ? "no problems found\n" : "%d problem(s) found\n", problems);
    return problems == 0 ? 0 : 1;
}
