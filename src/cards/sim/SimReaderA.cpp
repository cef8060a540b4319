// Simulator driver for reader A: a card kept in cards-sim-a.ini beside the library.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "cards/driver/varnelle_reader_a.h"
#include "cards/sim/SimStore.h"

// Only a handle: the card lives in the store's file, so every handle sees the same card and
// destroying one loses nothing.
struct varnelle_reader_a {
    int id = 0;
};

namespace {
using varnelle::sim::Duplicate;
using varnelle::sim::Prepare;
using varnelle::sim::SimStore;

// SimStore writes this text as it stands when the card file can't be opened, so it is both the
// initial card and the help for whoever edits it. The keys must match those the functions below
// look up.
const char* const kDefaults =
    "# Simulated card of reader A (UTF-8). Edited by hand or by the client's writes.\n"
    "# file1..file7 and param1..param3 are the texts the reader returns; a write (code 0) replaces\n"
    "# file1..file7 with ef1, ef2, ef31, ef32, ef41, ef42, ef5. Passwords and keys are not kept.\n"
    "# open: the codes OpenReader returns, separated by commas; each call takes the first and drops\n"
    "#   it while more than one is left (\"-1,0\" asks once for a fresh instance, \"5\" always fails).\n"
    "# write: the code WriteCard returns. delay_ms: a pause before every operation.\n"
    "# error.<operation>=<message> makes that operation fail with the message; operations: create,\n"
    "#   OpenReader, ReadFileText1..ReadFileText7, ReadParamText1..ReadParamText3, WriteCard.\n"
    "file1=6217000010001234\n"
    "file2=张三\n"
    "file3=110101199001011234\n"
    "file4=13800000000\n"
    "file5=2024-01-01\n"
    "file6=2034-12-31\n"
    "file7=1\n"
    "param1=1000123456\n"
    "param2=0\n"
    "param3=100.00\n"
    "open=0\n"
    "write=0\n"
    "delay_ms=0\n";

// Guards nextId and the whole sequence of loading, deciding and updating the card, so two calls
// can't both act on the same old contents. It isn't recursive: code that holds it must not call
// ReadKey, which takes it too. Prepare's pause also runs under it, so other calls wait meanwhile.
std::mutex simLock;
int nextId = 1;

// Built on the first call, which is when the card file's path is settled; callers hold simLock
// while using it.
SimStore& Store() {
    static SimStore store("cards-sim-a.ini", kDefaults);
    return store;
}

// The caller may pass null when it doesn't want the message. Otherwise it owns the copy and gives
// it back through varnelle_reader_a_free_text.
int32_t Fail(const std::string& message, char** error) {
    if (error != nullptr) *error = Duplicate(message);
    return VARNELLE_DRIVER_FAILED;
}

// The operation selects the error entry and the key selects the value: "ReadFileText1" can be made
// to fail by error.ReadFileText1 and otherwise returns file1. The file is loaded anew each time,
// so an edit by hand shows at the next read.
int32_t ReadKey(const std::string& operation, const std::string& key, char** text, char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    const auto card = Store().Load();
    const std::string failure = Prepare(card, operation);
    if (!failure.empty()) return Fail(failure, error);
    // A key missing from the file gives an empty text and success, not a failure.
    const auto it = card.find(key);
    *text = Duplicate(it == card.end() ? std::string() : it->second);
    return VARNELLE_DRIVER_OK;
}

// Reads a decimal number, skipping leading blanks, so the " 0" left from "-1, 0" is still 0. Empty
// text, as from a missing key, also gives 0.
int16_t Code(const std::string& text) { return static_cast<int16_t>(std::strtol(text.c_str(), nullptr, 10)); }
}  // namespace

extern "C" {

// Marks this library as one of the client's own simulators, which the client loads in its own
// process; any other driver runs in a reader host.
VARNELLE_DRIVER_EXPORT int32_t varnelle_simulator_driver(void) { return 1; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void) { return VARNELLE_READER_A_ABI_VERSION; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    const std::string failure = Prepare(Store().Load(), "create");
    if (!failure.empty()) return Fail(failure, error);
    *reader = new varnelle_reader_a{nextId++};
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader) { delete reader; }

// Texts and error messages come from malloc in Duplicate, so they must be released here and not
// with delete.
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text) { std::free(text); }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a*, int32_t, int16_t* result,
                                                             char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    auto card = Store().Load();
    const std::string failure = Prepare(card, "OpenReader");
    if (!failure.empty()) return Fail(failure, error);
    const std::string codes = card["open"];
    const size_t comma = codes.find(',');
    *result = Code(codes.substr(0, comma));
    // Stores the rest of the list for the next call. With "-1,0" the first call returns -1 and
    // leaves "0"; the second finds no comma, returns 0 and leaves the file alone, so the last code
    // repeats from then on.
    if (comma != std::string::npos) Store().Update({{"open", codes.substr(comma + 1)}});
    return VARNELLE_DRIVER_OK;
}

// Each expansion is one exported function that ignores its handle and differs only in its name,
// its operation and its key.
#define VARNELLE_SIM_READ(fn, operation, key)                                        \
    VARNELLE_DRIVER_EXPORT int32_t fn(varnelle_reader_a*, char** text, char** error) { \
        return ReadKey(operation, key, text, error);                                 \
    }
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text1, "ReadFileText1", "file1")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text2, "ReadFileText2", "file2")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text3, "ReadFileText3", "file3")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text4, "ReadFileText4", "file4")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text5, "ReadFileText5", "file5")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text6, "ReadFileText6", "file6")
VARNELLE_SIM_READ(varnelle_reader_a_read_file_text7, "ReadFileText7", "file7")
VARNELLE_SIM_READ(varnelle_reader_a_read_param_text1, "ReadParamText1", "param1")
VARNELLE_SIM_READ(varnelle_reader_a_read_param_text2, "ReadParamText2", "param2")
VARNELLE_SIM_READ(varnelle_reader_a_read_param_text3, "ReadParamText3", "param3")
#undef VARNELLE_SIM_READ

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a*, const char* const fields[14],
                                                            int32_t, int16_t* result, char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    auto card = Store().Load();
    const std::string failure = Prepare(card, "WriteCard");
    if (!failure.empty()) return Fail(failure, error);
    *result = Code(card["write"]);
    // A code other than 0 is a refusal by the card, not a failed call: the file stays as it was
    // and the function still returns VARNELLE_DRIVER_OK.
    if (*result == 0) {
        std::map<std::string, std::string> written;
        // fields[0] becomes file1 and fields[6] becomes file7; fields[7] to fields[13] and the
        // integer are not stored.
        for (int i = 0; i < 7; ++i) written["file" + std::to_string(i + 1)] = fields[i];
        Store().Update(written);
    }
    return VARNELLE_DRIVER_OK;
}

}  // extern "C"
