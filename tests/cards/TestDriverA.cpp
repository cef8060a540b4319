// A reader A driver over a scripted card, for the contract tests of the driver binding.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ScriptedCard.h"
#include "cards/driver/varnelle_reader_a.h"

using varnelle::testing::Outcome;
using varnelle::testing::ScriptedCard;

// The handle given to the binding. id is the card's instance number, which the journal shows after
// the @.
struct varnelle_reader_a {
    int id;
};

namespace {
// One card serves all handles of this loaded library, so calls on different instances are checked
// for overlap against each other.
ScriptedCard card;

// Allocated with malloc because varnelle_reader_a_free_text releases it with free. The extra byte
// holds the terminator, so the text 0| takes three bytes.
char* Copy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// error is written only on failure; on success the caller's pointer keeps its value.
int32_t Finish(const Outcome& outcome, char** error) {
    if (outcome.error.empty()) return VARNELLE_DRIVER_OK;
    *error = Copy(outcome.error);
    return VARNELLE_DRIVER_FAILED;
}

// Sets either text or error, never both, and the caller must hand back the one it got through the
// free function.
int32_t ReadText(varnelle_reader_a* reader, const std::string& operation, char** text, char** error) {
    const Outcome outcome = card.Call(operation, reader->id);
    if (outcome.error.empty()) *text = Copy(outcome.text);
    return Finish(outcome, error);
}
}  // namespace

extern "C" {

// Lets a test script and inspect the very card this library uses. The library keeps ownership, so
// the pointer is good only while it stays loaded.
VARNELLE_DRIVER_EXPORT ScriptedCard* varnelle_test_card(void) { return &card; }

// Read at each call, so a test can set another version before the binding asks for it.
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void) { return card.abiVersion; }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char** error) {
    std::string message;
    const int id = card.Create(message);
    // Instance numbers start at 1, so 0 can only mean a scripted failure. No handle is written
    // then, and there is nothing to destroy.
    if (id == 0) {
        *error = Copy(message);
        return VARNELLE_DRIVER_FAILED;
    }
    *reader = new varnelle_reader_a{id};
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader) {
    // Journalled before the delete, because the number is read from the handle.
    card.Destroy(reader->id);
    delete reader;
}

VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text) { std::free(text); }

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a* reader, int32_t arg,
                                                             int16_t* result, char** error) {
    // The argument goes into the journal: opening instance 1 with 5 is recorded as
    // OpenReader(5)@1. The result is written even when the call then reports an error.
    const Outcome outcome = card.Call("OpenReader", reader->id, std::to_string(arg));
    *result = static_cast<int16_t>(outcome.code);
    return Finish(outcome, error);
}

// The ten read functions differ only in exported name and journal name, which is also the name a
// script or a hold must use.
#define VARNELLE_TEST_READ(fn, operation)                                                   \
    VARNELLE_DRIVER_EXPORT int32_t fn(varnelle_reader_a* reader, char** text, char** error) { \
        return ReadText(reader, operation, text, error);                                    \
    }
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text1, "ReadFileText1")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text2, "ReadFileText2")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text3, "ReadFileText3")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text4, "ReadFileText4")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text5, "ReadFileText5")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text6, "ReadFileText6")
VARNELLE_TEST_READ(varnelle_reader_a_read_file_text7, "ReadFileText7")
VARNELLE_TEST_READ(varnelle_reader_a_read_param_text1, "ReadParamText1")
VARNELLE_TEST_READ(varnelle_reader_a_read_param_text2, "ReadParamText2")
VARNELLE_TEST_READ(varnelle_reader_a_read_param_text3, "ReadParamText3")
#undef VARNELLE_TEST_READ

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a* reader, const char* const fields[14],
                                                            int32_t last, int16_t* result, char** error) {
    std::string args;
    // Each field is followed by a comma, so an empty one still keeps its place: a, an empty field
    // and b begin as a,,b. The fields must not be null, as a string is built from each.
    for (int i = 0; i < 14; ++i) args += std::string(fields[i]) + ",";
    args += std::to_string(last);
    const Outcome outcome = card.Call("WriteCard", reader->id, args);
    *result = static_cast<int16_t>(outcome.code);
    return Finish(outcome, error);
}

}  // extern "C"
