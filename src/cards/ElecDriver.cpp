// Reader A through its driver library (Linux).
#include <mutex>
#include <string>
#include <vector>

#include "cards/DriverLibrary.h"
#include "cards/driver/varnelle_reader_a.h"

namespace varnelle {

namespace {
// The reader name below opens the error texts built in this file, while the library name is what
// LoadApi hands to the loader together with the directory.
constexpr const char* kLibraryName = "libvarnelle-reader-a.so";
constexpr const char* kReader = "reader A";

// Entry points resolved once and then shared read-only by the instances. The table holds the
// library next to the pointers, so whoever keeps the table also keeps the library object they came
// from.
struct ElecDriverApi {
    std::shared_ptr<DriverLibrary> library;
    decltype(&varnelle_reader_a_create) create = nullptr;
    decltype(&varnelle_reader_a_destroy) destroy = nullptr;
    decltype(&varnelle_reader_a_free_text) freeText = nullptr;
    decltype(&varnelle_reader_a_open_reader) openReader = nullptr;
    // Position 0 holds text1, so operation n sits at n - 1. One pointer type, taken from text1,
    // serves the whole list, which requires the numbered functions to share that signature.
    std::vector<decltype(&varnelle_reader_a_read_file_text1)> readFileText;   // 1..7
    std::vector<decltype(&varnelle_reader_a_read_param_text1)> readParamText;  // 1..3
    decltype(&varnelle_reader_a_write_card) writeCard = nullptr;
};

// Fills a private table and returns it only when complete; an exception on the way discards it, so
// no caller sees a table with gaps.
std::shared_ptr<const ElecDriverApi> LoadApi(const std::string& directory) {
    auto api = std::make_shared<ElecDriverApi>();
    api->library = DriverLibrary::Load(kLibraryName, kReader, directory);
    const DriverLibrary& lib = *api->library;
    // The version is asked before the other entry points are looked up, because their types come
    // from the header this client was built with and hold only for a matching interface.
    const auto version = DriverFunction<decltype(&varnelle_reader_a_abi_version)>(lib, "varnelle_reader_a_abi_version")();
    if (version != VARNELLE_READER_A_ABI_VERSION) {
        throw CardError(std::string(kReader) + ": driver " + lib.Path() + " implements interface version " +
                        std::to_string(version) + ", this client needs " +
                        std::to_string(VARNELLE_READER_A_ABI_VERSION));
    }
    api->create = DriverFunction<decltype(api->create)>(lib, "varnelle_reader_a_create");
    api->destroy = DriverFunction<decltype(api->destroy)>(lib, "varnelle_reader_a_destroy");
    api->freeText = DriverFunction<decltype(api->freeText)>(lib, "varnelle_reader_a_free_text");
    api->openReader = DriverFunction<decltype(api->openReader)>(lib, "varnelle_reader_a_open_reader");
    // The order of the pushes sets the numbering: i = 3 resolves varnelle_reader_a_read_file_text3
    // and stores it at position 2, where ReadText looks for index 3.
    for (int i = 1; i <= 7; ++i) {
        const std::string name = "varnelle_reader_a_read_file_text" + std::to_string(i);
        api->readFileText.push_back(DriverFunction<decltype(&varnelle_reader_a_read_file_text1)>(lib, name.c_str()));
    }
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "varnelle_reader_a_read_param_text" + std::to_string(i);
        api->readParamText.push_back(DriverFunction<decltype(&varnelle_reader_a_read_param_text1)>(lib, name.c_str()));
    }
    api->writeCard = DriverFunction<decltype(api->writeCard)>(lib, "varnelle_reader_a_write_card");
    return api;
}

// Takes error by reference because callers make the driver call inside the argument list: the text
// it writes through error.out() is then visible here, in whatever order the arguments are
// evaluated.
void Check(int32_t status, const DriverText& error, const char* operation) {
    CheckDriverStatus(status, error, kReader, operation);
}

class ElecDriverInstance final : public IElecActiveX {
public:
    // A constructed instance has a non-null reader_, so the other methods use it without a test.
    // If the constructor throws, the destructor does not run and destroy is not called.
    explicit ElecDriverInstance(std::shared_ptr<const ElecDriverApi> api) : api_(std::move(api)) {
        DriverText error(api_->freeText);
        Check(api_->create(&reader_, error.out()), error, "creating the control");
        if (reader_ == nullptr) throw CardError(std::string(kReader) + ": the driver created no instance");
    }
    // The body runs before the members are released, so api_ still holds the library during
    // destroy.
    ~ElecDriverInstance() override { api_->destroy(reader_); }
    // A copy would hand the same reader_ to destroy twice.
    ElecDriverInstance(const ElecDriverInstance&) = delete;
    ElecDriverInstance& operator=(const ElecDriverInstance&) = delete;

    int16_t OpenReader(int32_t arg) override {
        DriverText error(api_->freeText);
        int16_t result = 0;
        Check(api_->openReader(reader_, arg, &result, error.out()), error, "OpenReader");
        return result;
    }

    std::string ReadFileText(int index) override { return ReadText(api_->readFileText, index, "ReadFileText"); }
    std::string ReadParamText(int index) override { return ReadText(api_->readParamText, index, "ReadParamText"); }

    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) override {
        std::array<std::string, 14> utf8;
        std::array<const char*, 14> pointers{};
        // The driver gets bare pointers into utf8, so those strings must stay unchanged until
        // writeCard returns. Each pointer is taken after its own string has been assigned, since
        // assignment may move the characters.
        for (size_t i = 0; i < fields.size(); ++i) {
            utf8[i] = LocalToDriverText(fields[i]);
            pointers[i] = utf8[i].c_str();
        }
        DriverText error(api_->freeText);
        int16_t result = 0;
        // Two outcomes are kept apart: a failed status is reported through Check, while result is
        // the control's own answer and goes back to the caller as it is.
        Check(api_->writeCard(reader_, pointers.data(), last, &result, error.out()), error, "WriteCard");
        return result;
    }

private:
    template <typename Fn>
    std::string ReadText(const std::vector<Fn>& functions, int index, const char* operation) {
        // Index counts from 1. With three parameter functions, 3 selects position 2, and 0 or 4
        // throws; 4 gives "reader A: no operation ReadParamText4".
        if (index < 1 || static_cast<size_t>(index) > functions.size()) {
            throw CardError(std::string(kReader) + ": no operation " + operation + std::to_string(index));
        }
        DriverText text(api_->freeText);
        DriverText error(api_->freeText);
        const int32_t status = functions[static_cast<size_t>(index) - 1](reader_, text.out(), error.out());
        Check(status, error, (operation + std::to_string(index)).c_str());
        return text.Local();
    }

    std::shared_ptr<const ElecDriverApi> api_;
    varnelle_reader_a* reader_ = nullptr;
};

// The library is loaded by the first creation that finds it and kept while the factory lives;
// a failed load is tried again at the next creation.
struct ApiCache {
    std::string directory;
    std::mutex lock;
    std::shared_ptr<const ElecDriverApi> api;

    std::shared_ptr<const ElecDriverApi> Get() {
        // The lock is held during the load, so creations racing for the first table wait and then
        // share one.
        std::lock_guard<std::mutex> guard(lock);
        if (!api) api = LoadApi(directory);
        return api;
    }
};
}  // namespace

ElecFactory MakeElecLibraryFactory(std::string directory) {
    // Copies of the returned factory share this one cache, and with it the loaded table. Nothing
    // is loaded until the factory is first called.
    auto cache = std::make_shared<ApiCache>();
    cache->directory = std::move(directory);
    return [cache]() -> std::unique_ptr<IElecActiveX> { return std::make_unique<ElecDriverInstance>(cache->Get()); };
}

}  // namespace varnelle
