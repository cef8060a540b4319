// A reader B driver over a scripted card, for the contract tests of the driver binding.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ScriptedCard.h"
#include "cards/driver/varnelle_reader_b.h"

using varnelle::testing::Outcome;
using varnelle::testing::ScriptedCard;

// Carries the card's instance number, so calls through two handles can be told apart in the
// journal.
struct varnelle_reader_b {
    int id;
};

namespace {
// Shared by all handles and lives as long as the library is loaded, so its script and journal
// outlast a destroyed reader.
ScriptedCard card;

// The copy belongs to the caller and must go back through varnelle_reader_b_free_text, whose free
// matches this malloc.
char* Copy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// All operations of an existing reader except its destruction come through here. The return value
// tells only whether the call itself failed: a scripted status such as 1|offline is still an OK
// with that text, and judging it is left to the caller.
int32_t Answer(varnelle_reader_b* reader, const std::string& operation, const std::string& args, char** text,
               char** error) {
    const Outcome outcome = card.Call(operation, reader->id, args);
    // Returns before text is touched, so exactly one of the two pointers is set.
    if (!outcome.error.empty()) {
        *error = Copy(outcome.error);
        return VARNELLE_DRIVER_FAILED;
    }
    *text = Copy(outcome.text);
    return VARNELLE_DRIVER_OK;
}
}  // namespace

extern "C" {

VARNELLE_DRIVER_EXPORT ScriptedCard* varnelle_test_card(void) { return &card; }

// Not fixed at load time: whatever the test last stored in the card is reported.
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_abi_version(void) { return card.abiVersion; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char** error) {
    std::string message;
    const int id = card.Create(message);
    // A scripted creation error gives 0 and its message; the caller's reader pointer is then left
    // as it was.
    if (id == 0) {
        *error = Copy(message);
        return VARNELLE_DRIVER_FAILED;
    }
    *reader = new varnelle_reader_b{id};
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_b_destroy(varnelle_reader_b* reader) {
    // Has to come before the delete, which ends the life of the id it passes.
    card.Destroy(reader->id);
    delete reader;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_b_free_text(char* text) { std::free(text); }

// The argument is journalled, so InitReader with QZT on the first instance reads
// InitReader(QZT)@1. It must not be null, as it becomes a string.
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_init_reader(varnelle_reader_b* reader, const char* arg,
                                                             char** status, char** error) {
    return Answer(reader, "InitReader", arg, status, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_close_reader(varnelle_reader_b* reader, char** status,
                                                              char** error) {
    // Empty arguments leave the parentheses out, which makes the journal entry CloseReader@1.
    return Answer(reader, "CloseReader", {}, status, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_files_text(varnelle_reader_b* reader, char** text,
                                                                 char** error) {
    return Answer(reader, "ReadFilesText", {}, text, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b* reader, char** text,
                                                                     char** error) {
    return Answer(reader, "ReadParameterText", {}, text, error);
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_write_card_info(varnelle_reader_b* reader, const char* info,
                                                                 char** status, char** error) {
    // The info text is recorded unchanged, so a test can find a write of x as WriteCardInfo(x)@1.
    return Answer(reader, "WriteCardInfo", info, status, error);
}

}  // extern "C"
