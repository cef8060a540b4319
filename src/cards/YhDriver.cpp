// Reader B through its driver library (Linux).
#include <mutex>
#include <string>

#include "cards/DriverLibrary.h"
#include "cards/driver/varnelle_reader_b.h"

namespace varnelle {

namespace {
constexpr const char* kLibraryName = "libvarnelle-reader-b.so";
constexpr const char* kReader = "reader B";

// Resolved entry points together with the library they belong to; holding the table is what keeps
// the pointers backed by a live library object.
struct YhDriverApi {
    std::shared_ptr<DriverLibrary> library;
    decltype(&varnelle_reader_b_create) create = nullptr;
    decltype(&varnelle_reader_b_destroy) destroy = nullptr;
    decltype(&varnelle_reader_b_free_text) freeText = nullptr;
    decltype(&varnelle_reader_b_init_reader) initReader = nullptr;
    decltype(&varnelle_reader_b_close_reader) closeReader = nullptr;
    decltype(&varnelle_reader_b_read_files_text) readFilesText = nullptr;
    decltype(&varnelle_reader_b_read_parameter_text) readParameterText = nullptr;
    decltype(&varnelle_reader_b_write_card_info) writeCardInfo = nullptr;
};

// Hands out a table only when each lookup has gone through. An exception leaves the cache empty,
// so a later operation starts the load afresh.
std::shared_ptr<const YhDriverApi> LoadApi(const std::string& directory) {
    auto api = std::make_shared<YhDriverApi>();
    api->library = DriverLibrary::Load(kLibraryName, kReader, directory);
    const DriverLibrary& lib = *api->library;
    // Checked first, since the function types used below come from this client's header and fit
    // only a driver with the same interface version.
    const auto version = DriverFunction<decltype(&varnelle_reader_b_abi_version)>(lib, "varnelle_reader_b_abi_version")();
    if (version != VARNELLE_READER_B_ABI_VERSION) {
        throw CardError(std::string(kReader) + ": driver " + lib.Path() + " implements interface version " +
                        std::to_string(version) + ", this client needs " +
                        std::to_string(VARNELLE_READER_B_ABI_VERSION));
    }
    api->create = DriverFunction<decltype(api->create)>(lib, "varnelle_reader_b_create");
    api->destroy = DriverFunction<decltype(api->destroy)>(lib, "varnelle_reader_b_destroy");
    api->freeText = DriverFunction<decltype(api->freeText)>(lib, "varnelle_reader_b_free_text");
    api->initReader = DriverFunction<decltype(api->initReader)>(lib, "varnelle_reader_b_init_reader");
    api->closeReader = DriverFunction<decltype(api->closeReader)>(lib, "varnelle_reader_b_close_reader");
    api->readFilesText = DriverFunction<decltype(api->readFilesText)>(lib, "varnelle_reader_b_read_files_text");
    api->readParameterText =
        DriverFunction<decltype(api->readParameterText)>(lib, "varnelle_reader_b_read_parameter_text");
    api->writeCardInfo = DriverFunction<decltype(api->writeCardInfo)>(lib, "varnelle_reader_b_write_card_info");
    return api;
}

// The error text is bound by reference and read only in here, after the driver call in the
// argument list has filled it.
void Check(int32_t status, const DriverText& error, const char* operation) {
    CheckDriverStatus(status, error, kReader, operation);
}

// Shared by the factory and its wrappers, so one load serves them all.
struct ApiCache {
    std::string directory;
    std::mutex lock;
    std::shared_ptr<const YhDriverApi> api;

    std::shared_ptr<const YhDriverApi> Get() {
        // Held while loading: a second wrapper connecting at the same moment waits, then finds the
        // table ready.
        std::lock_guard<std::mutex> guard(lock);
        if (!api) api = LoadApi(directory);
        return api;
    }
};

// Creating the wrapper touches nothing; the first operation loads the driver and connects, and a
// failed connection is tried again by the next operation.
class YhDriverWrapper final : public IYhCardReader {
public:
    // Keeps the cache and not a table, so a missing or unfit driver shows up as an error of the
    // first operation, not of creating the wrapper.
    explicit YhDriverWrapper(std::shared_ptr<ApiCache> cache) : cache_(std::move(cache)) {}
    // A wrapper that was never connected has no api_ either, so the test guards both. The table is
    // released only after this body, when destroy has returned.
    ~YhDriverWrapper() override {
        if (reader_ != nullptr) api_->destroy(reader_);
    }
    YhDriverWrapper(const YhDriverWrapper&) = delete;
    YhDriverWrapper& operator=(const YhDriverWrapper&) = delete;

    std::string InitReader(const std::string& arg) override {
        // Connect has to come before Call, which reads api_ for the function that frees the texts;
        // before the first connection api_ is null.
        Connect();
        // Named so that it lives until Call returns: the closure passes its characters to the
        // driver as a bare pointer.
        const std::string utf8 = LocalToDriverText(arg);
        return Call("InitReader", [&](char** text, char** error) {
            return api_->initReader(reader_, utf8.c_str(), text, error);
        });
    }
    std::string CloseReader() override {
        // Closing a reader that was never used connects it first. The driver instance is kept
        // afterwards, so later operations reuse it and only the destructor destroys it.
        Connect();
        return Call("CloseReader", [&](char** text, char** error) { return api_->closeReader(reader_, text, error); });
    }
    std::string ReadFilesText() override {
        Connect();
        return Call("ReadFilesText",
                    [&](char** text, char** error) { return api_->readFilesText(reader_, text, error); });
    }
    std::string ReadParameterText() override {
        Connect();
        return Call("ReadParameterText",
                    [&](char** text, char** error) { return api_->readParameterText(reader_, text, error); });
    }
    std::string WriteCardInfo(const std::string& info) override {
        Connect();
        const std::string utf8 = LocalToDriverText(info);
        return Call("WriteCardInfo", [&](char** text, char** error) {
            return api_->writeCardInfo(reader_, utf8.c_str(), text, error);
        });
    }

private:
    // Works on locals and stores them at the end. A failed load or creation therefore leaves
    // reader_ null, and that is the condition for trying again.
    void Connect() {
        if (reader_ != nullptr) return;
        std::shared_ptr<const YhDriverApi> api = cache_->Get();
        // Declared after the local api, so it is destroyed first and its text can be freed while
        // the table is still held.
        DriverText error(api->freeText);
        varnelle_reader_b* reader = nullptr;
        Check(api->create(&reader, error.out()), error, "connecting");
        // A good status with no instance counts as a failure; storing the null would make the
        // wrapper look unconnected while operations went on to use it.
        if (reader == nullptr) throw CardError(std::string(kReader) + ": the driver created no instance");
        api_ = std::move(api);
        reader_ = reader;
    }

    // Common path of the five operations: fn receives the places for the result and the error text
    // and returns the status. Both texts are owned here before the call, so their cleanup also
    // happens when Check throws. The result is converted to the local code page before its owner
    // ends.
    template <typename Fn>
    std::string Call(const char* operation, Fn&& fn) {
        DriverText text(api_->freeText);
        DriverText error(api_->freeText);
        Check(fn(text.out(), error.out()), error, operation);
        return text.Local();
    }

    std::shared_ptr<ApiCache> cache_;
    std::shared_ptr<const YhDriverApi> api_;
    varnelle_reader_b* reader_ = nullptr;
};
}  // namespace

// Cannot fail because of the driver: the directory is only stored here and first used when a
// wrapper connects.
YhFactory MakeYhLibraryFactory(std::string directory) {
    auto cache = std::make_shared<ApiCache>();
    cache->directory = std::move(directory);
    // The wrapper shares ownership of the cache, so it can still connect after the factory is
    // gone.
    return [cache]() -> std::unique_ptr<IYhCardReader> { return std::make_unique<YhDriverWrapper>(cache); };
}

}  // namespace varnelle
