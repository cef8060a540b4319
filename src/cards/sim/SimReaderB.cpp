// Simulator driver for reader B: a card kept in cards-sim-b.ini beside the library.
#include <cstdlib>
#include <mutex>
#include <string>

#include "cards/driver/varnelle_reader_b.h"
#include "cards/sim/SimStore.h"

struct varnelle_reader_b {
    bool initialised = false;
};

namespace {
using varnelle::sim::Duplicate;
using varnelle::sim::Prepare;
using varnelle::sim::SimStore;

// Becomes the card file when none can be opened. Values may hold "|" freely, because an entry is
// split only at its first "=".
const char* const kDefaults =
    "# Simulated card of reader B (UTF-8). Edited by hand or by the client's writes.\n"
    "# init: the status InitReader returns (success when it holds \"0|\").\n"
    "# files, params: the texts ReadFilesText and ReadParameterText return (\"-1|\" in one of them\n"
    "#   is a failed read); a write whose status is \"0\" replaces files with the page's cardinfo.\n"
    "# write: the status WriteCardInfo returns. delay_ms: a pause before every operation.\n"
    "# error.<operation>=<message> makes that operation fail with the message; operations: create,\n"
    "#   InitReader, CloseReader, ReadFilesText, ReadParameterText, WriteCardInfo.\n"
    "init=0|QZT\n"
    "files=0|6217000020005678|李四\n"
    "params=0|2000567890|1\n"
    "write=0\n"
    "delay_ms=0\n";

// Held from Load to Update, so a write can't be mixed with another call's read. Answer takes it
// itself, so a function that already holds it must not call Answer.
std::mutex simLock;

// One store for the whole library, built on first use; all handles therefore share one card.
SimStore& Store() {
    static SimStore store("cards-sim-b.ini", kDefaults);
    return store;
}

// Returns the failure code in either case; the message is copied only when the caller gave a place
// for it, and is then released through varnelle_reader_b_free_text.
int32_t Fail(const std::string& message, char** error) {
    if (error != nullptr) *error = Duplicate(message);
    return VARNELLE_DRIVER_FAILED;
}

// Common path of the operations that only report a value: load the card, pause or fail as Prepare
// says, then copy the entry named by key. An empty key stands for an operation without an entry
// and answers "0"; a named key that the file lacks answers with an empty text.
int32_t Answer(const std::string& operation, const std::string& key, char** text, char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    auto card = Store().Load();
    const std::string failure = Prepare(card, operation);
    if (!failure.empty()) return Fail(failure, error);
    *text = Duplicate(key.empty() ? std::string("0") : card[key]);
    return VARNELLE_DRIVER_OK;
}
}  // namespace

extern "C" {

// Marks this library as one of the client's own simulators, which the client loads in its own
// process; any other driver runs in a reader host.
VARNELLE_DRIVER_EXPORT int32_t varnelle_simulator_driver(void) { return 1; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_abi_version(void) { return VARNELLE_READER_B_ABI_VERSION; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char** error) {
    std::lock_guard<std::mutex> guard(simLock);
    const std::string failure = Prepare(Store().Load(), "create");
    if (!failure.empty()) return Fail(failure, error);
    *reader = new varnelle_reader_b{};
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_b_destroy(varnelle_reader_b* reader) { delete reader; }

// Serves for statuses, texts and error messages alike, since Duplicate allocates them all with
// malloc.
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_free_text(char* text) { std::free(text); }

// The argument is ignored and the status comes from the init entry. A status that means failure to
// the client still returns VARNELLE_DRIVER_OK; only an error.InitReader entry makes the call
// itself fail.
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_init_reader(varnelle_reader_b*, const char*, char** status,
                                                             char** error) {
    return Answer("InitReader", "init", status, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_close_reader(varnelle_reader_b*, char** status, char** error) {
    // No entry of the card holds this status, so the empty key makes it "0" unless
    // error.CloseReader is set.
    return Answer("CloseReader", "", status, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_files_text(varnelle_reader_b*, char** text, char** error) {
    return Answer("ReadFilesText", "files", text, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b*, char** text,
                                                                     char** error) {
    return Answer("ReadParameterText", "params", text, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_write_card_info(varnelle_reader_b*, const char* info,
                                                                 char** status, char** error) {
    // Takes the lock itself rather than going through Answer, because the check of the status and
    // the update must see the same card.
    std::lock_guard<std::mutex> guard(simLock);
    auto card = Store().Load();
    const std::string failure = Prepare(card, "WriteCardInfo");
    if (!failure.empty()) return Fail(failure, error);
    const std::string result = card["write"];
    // Compared as text, so only exactly "0" stores the data; "0|" or "00" is returned as the
    // status but leaves files unchanged. After a stored write, ReadFilesText returns info as it
    // was given.
    if (result == "0") Store().Update({{"files", info}});
    *status = Duplicate(result);
    return VARNELLE_DRIVER_OK;
}

}  // extern "C"
