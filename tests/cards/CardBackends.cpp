/*
 * Supplies the interchangeable backends of the reader contract tests, each pairing two scripted
 * cards with factories for the binding under test. The fake bindings turn every operation directly
 * into a ScriptedCard call. Outside Windows, one further backend loads the test driver libraries
 * and scripts the cards inside them, and another runs the reader host's protocol over a socket
 * pair with the fake bindings at the far end. Fake instances refer to cards owned by their
 * backend, so a backend must outlive the instances made from it.
 */
#include "CardBackends.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/socket.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cards/CardDrivers.h"
#include "cards/host/HostBinding.h"
#include "cards/host/HostServer.h"
#include "support/CodePage.h"
#ifndef _WIN32
#include "cards/DriverLibrary.h"
#endif

namespace varnelle::testing {

namespace {

// ---- The fake bindings: the component's operations straight on a scripted card. ----

class FakeElec final : public IElecActiveX {
public:
    // Takes over an instance number that Create has already handed out and gives it back in the
    // destructor. A copy would destroy the same number twice, so copying is ruled out.
    FakeElec(ScriptedCard& card, int id) : card_(card), id_(id) {}
    ~FakeElec() override { card_.Destroy(id_); }
    FakeElec(const FakeElec&) = delete;
    FakeElec& operator=(const FakeElec&) = delete;

    // The operation name selects the scripted outcome and also appears in the journal: argument 0
    // on instance 1 is recorded as "OpenReader(0)@1".
    int16_t OpenReader(int32_t arg) override {
        return static_cast<int16_t>(Check(card_.Call("OpenReader", id_, std::to_string(arg))).code);
    }
    // The index becomes part of the operation name, so each text is scripted separately, for
    // example as "ReadFileText3".
    std::string ReadFileText(int index) override {
        return Check(card_.Call("ReadFileText" + std::to_string(index), id_)).text;
    }
    std::string ReadParamText(int index) override {
        return Check(card_.Call("ReadParamText" + std::to_string(index), id_)).text;
    }
    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) override {
        std::string args;
        // Every field is followed by a comma, empty ones too, so the integer always comes after
        // the fourteenth comma and a journal entry shows which position a value took.
        for (const auto& f : fields) args += f + ",";
        args += std::to_string(last);
        return static_cast<int16_t>(Check(card_.Call("WriteCard", id_, args)).code);
    }

private:
    // Turns a scripted error into the exception the adapter has to handle. Result codes, negative
    // ones included, pass through as ordinary values.
    static Outcome Check(Outcome outcome) {
        if (!outcome.error.empty()) throw CardError(outcome.error);
        return outcome;
    }
    ScriptedCard& card_;
    int id_;
};

// Connects at the first operation, like the COM wrapper; a failed connection is tried again.
class FakeYh final : public IYhCardReader {
public:
    explicit FakeYh(ScriptedCard& card) : card_(card) {}
    ~FakeYh() override {
        if (id_ != 0) card_.Destroy(id_);
    }
    FakeYh(const FakeYh&) = delete;
    FakeYh& operator=(const FakeYh&) = delete;

    std::string InitReader(const std::string& arg) override { return Op("InitReader", arg); }
    std::string CloseReader() override { return Op("CloseReader", {}); }
    std::string ReadFilesText() override { return Op("ReadFilesText", {}); }
    std::string ReadParameterText() override { return Op("ReadParameterText", {}); }
    std::string WriteCardInfo(const std::string& info) override { return Op("WriteCardInfo", info); }

private:
    // Zero means no instance. A failed Create leaves it at zero, so the next operation tries
    // again; an error from the operation itself keeps the instance for later calls.
    std::string Op(const std::string& operation, const std::string& args) {
        if (id_ == 0) {
            std::string error;
            id_ = card_.Create(error);
            if (id_ == 0) throw CardError(error);
        }
        const Outcome outcome = card_.Call(operation, id_, args);
        if (!outcome.error.empty()) throw CardError(outcome.error);
        return outcome.text;
    }
    ScriptedCard& card_;
    int id_ = 0;
};

class FakeBackend final : public CardBackend {
public:
    ScriptedCard& CardA() override { return a_; }
    ScriptedCard& CardB() override { return b_; }
    // Reader A's instance is created when the factory is called, so a scripted "create" error is
    // thrown there. Reader B's factory only builds the wrapper, and the same error appears at its
    // first operation.
    ElecFactory Elec() override {
        return [this]() -> std::unique_ptr<IElecActiveX> {
            std::string error;
            const int id = a_.Create(error);
            if (id == 0) throw CardError(error);
            return std::make_unique<FakeElec>(a_, id);
        };
    }
    YhFactory Yh() override {
        return [this]() -> std::unique_ptr<IYhCardReader> { return std::make_unique<FakeYh>(b_); };
    }
    std::string Native(const std::string& local) override { return local; }

private:
    ScriptedCard a_, b_;
};

#ifndef _WIN32
// ---- The driver-library binding loading the test drivers. ----

class LoadedLibrary {
public:
    // RTLD_LOCAL keeps the symbols of the two drivers apart, and RTLD_NOW makes an unresolved
    // function fail here instead of at its first call. If the constructor throws, the destructor
    // does not run, so no null handle reaches dlclose.
    explicit LoadedLibrary(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + path);
    }
    ~LoadedLibrary() { ::dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    // The card lives inside the library, so the reference holds only while the library stays
    // loaded. The loader keeps one copy of a file per process, which is why a script set here
    // reaches the binding that opens the same driver.
    ScriptedCard& Card() const {
        auto get = reinterpret_cast<ScriptedCard* (*)()>(::dlsym(handle_, "varnelle_test_card"));
        if (get == nullptr) throw std::runtime_error("not a test driver");
        return *get();
    }

private:
    void* handle_;
};

class DriverBackend final : public CardBackend {
public:
    // The comma expression places both drivers before a_ opens the first; b_ is initialised after
    // a_ and so finds its file too. File names are appended directly, so dir must end with a
    // separator.
    explicit DriverBackend(const std::string& dir)
        : a_((InstallTestDrivers(dir), dir + "libvarnelle-reader-a.so")), b_(dir + "libvarnelle-reader-b.so") {
        // A library still loaded from earlier use keeps its card's state; the reset drops old
        // scripts and journal entries.
        a_.Card().Reset();
        b_.Card().Reset();
    }
    ScriptedCard& CardA() override { return a_.Card(); }
    ScriptedCard& CardB() override { return b_.Card(); }
    ElecFactory Elec() override { return MakeElecLibraryFactory(); }
    YhFactory Yh() override { return MakeYhLibraryFactory(); }
    // Driver libraries exchange text as UTF-8, so a script or an expected journal entry has to be
    // converted from the local code page first.
    std::string Native(const std::string& local) override { return LocalToUtf8(local); }

private:
    LoadedLibrary a_, b_;
};

// ---- The reader host's protocol and client binding, the host's side served on a thread. ----

// A host on a thread of this process, over a socket pair. A thread cannot be ended, so Kill does
// nothing: like a host process whose kill takes no effect.
class ThreadHost final : public host::IHostProcess {
public:
    explicit ThreadHost(std::function<int(host::IByteStream&)> serve) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw CardError("no socket pair");
        client_ = std::make_unique<host::FdStream>(fds[0], fds[0], true);
        // Started in the body, after all members are initialised, so the initial zero of exitCode_
        // cannot overwrite the thread's result.
        thread_ = std::thread([this, fd = fds[1], serve = std::move(serve)] {
            host::FdStream stream(fd, fd, true);
            exitCode_ = serve(stream);
        });
    }
    ~ThreadHost() override {
        // Closing the client's sending side gives the serving loop its end of input. Joining first
        // could wait forever, and destroying a thread that is still joinable would end the
        // process.
        client_->ShutdownWrite();
        if (thread_.joinable()) thread_.join();
    }
    ThreadHost(const ThreadHost&) = delete;
    ThreadHost& operator=(const ThreadHost&) = delete;
    host::IByteStream& Stream() override { return *client_; }
    void Kill() override {}
    std::string Ended() override {
        // The join waits for the serving function to return and makes its write to exitCode_
        // visible here. A later call skips the join and reports the same code.
        if (thread_.joinable()) thread_.join();
        return "exit code " + std::to_string(exitCode_);
    }

private:
    std::unique_ptr<host::FdStream> client_;
    std::thread thread_;
    int exitCode_ = 0;
};

// The scripted cards belong to the inner fake backend, and the serving threads reach them through
// its factories. Each started host gets its own copy of the factory.
class HostedBackend final : public CardBackend {
public:
    ScriptedCard& CardA() override { return fake_->CardA(); }
    ScriptedCard& CardB() override { return fake_->CardB(); }
    ElecFactory Elec() override {
        return host::MakeElecHostFactory([elec = fake_->Elec()] {
            return std::make_unique<ThreadHost>([elec](host::IByteStream& s) { return host::ServeElec(s, elec); });
        });
    }
    YhFactory Yh() override {
        return host::MakeYhHostFactory([yh = fake_->Yh()] {
            return std::make_unique<ThreadHost>([yh](host::IByteStream& s) { return host::ServeYh(s, yh); });
        });
    }
    std::string Native(const std::string& local) override { return local; }

private:
    std::unique_ptr<CardBackend> fake_ = std::make_unique<FakeBackend>();
};

#endif  // _WIN32

}  // namespace

#ifndef _WIN32
void InstallTestDrivers(const std::string& dir) {
    for (const char* name : {"libvarnelle-reader-a.so", "libvarnelle-reader-b.so"}) {
        const std::filesystem::path target = dir + name;
        // An existing file is left alone, so repeated calls are harmless.
        if (!std::filesystem::exists(target)) {
            std::filesystem::create_symlink(std::string(VARNELLE_TEST_DRIVER_DIR) + name, target);
        }
    }
}

#endif

std::unique_ptr<CardBackend> MakeFakeBackend() { return std::make_unique<FakeBackend>(); }

// The order matters to callers: DriverBindingTest takes the driver-library entry by its index, 1.
std::vector<BackendKind> AllBackends() {
#ifdef _WIN32
    std::vector<BackendKind> kinds{{"Fake", [](const std::string&) { return MakeFakeBackend(); }}};
#if !defined(_WIN64)
    kinds.push_back(MakeComBackendKind());
#endif
    kinds.push_back(MakeComHostBackendKind());
    return kinds;
#else
    return {
        {"Fake", [](const std::string&) { return MakeFakeBackend(); }},
        {"DriverLibrary", [](const std::string& dir) -> std::unique_ptr<CardBackend> {
             return std::make_unique<DriverBackend>(dir);
         }},
        {"ReaderHost", [](const std::string&) -> std::unique_ptr<CardBackend> {
             return std::make_unique<HostedBackend>();
         }},
    };
#endif
}

}  // namespace varnelle::testing
