/*
 * Keeps a simulated card as "key=value" lines in a file beside the library. Load and Update each
 * read the file afresh and hold no copy between calls, so edits by hand take effect at once. Both
 * split lines through the same helpers, and Update rewrites the text in place so that comments and
 * unknown entries survive. The store has no lock: callers must serialise a Load and the Update
 * that depends on it.
 */
#include "cards/sim/SimStore.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace varnelle::sim {

namespace {
std::string ReadAll(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    // True for an empty file as well, which then counts as a card without entries and is not
    // replaced by the defaults.
    found = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // Beside the file, then renamed over it: a reader never sees half a card.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << bytes;
        // Checked before the rename, so a write that fails leaves the previous card in place.
        if (!out.flush()) return;
    }
    std::rename(temp.c_str(), path.c_str());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Files saved with CRLF read the same as those with LF; Update writes them back with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// False for blank lines, comments and lines without a key. "file1 = a=b" gives the key "file1" and
// the value " a=b": blanks before the first "=" are dropped, and all after it is kept.
bool SplitEntry(const std::string& line, std::string& key, std::string& value) {
    if (line.empty() || line[0] == '#') return false;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    value = line.substr(eq + 1);
    return !key.empty();
}
}  // namespace

SimStore::SimStore(std::string fileName, std::string defaults)
    : path_(LibraryDirectory() + fileName), defaults_(std::move(defaults)) {}

std::map<std::string, std::string> SimStore::Load() {
    bool found = false;
    std::string text = ReadAll(path_, found);
    if (!found) {
        text = defaults_;
        WriteAll(path_, text);
    }
    std::map<std::string, std::string> values;
    for (const std::string& line : Lines(text)) {
        std::string key, value;
        // When a key is repeated, the last line wins.
        if (SplitEntry(line, key, value)) values[key] = value;
    }
    return values;
}

void SimStore::Update(const std::map<std::string, std::string>& values) {
    bool found = false;
    std::string text = ReadAll(path_, found);
    if (!found) text = defaults_;
    // Holds what is still to be written, while values keeps telling which keys are being replaced,
    // so a repeated line is recognised after its key has left pending.
    std::map<std::string, std::string> pending = values;
    std::string out;
    for (const std::string& line : Lines(text)) {
        std::string key, value;
        if (!SplitEntry(line, key, value) || values.count(key) == 0) {
            out += line + "\n";
        } else if (pending.count(key) != 0) {
            out += key + "=" + pending[key] + "\n";
            pending.erase(key);
        }
        // A later line of a key already written would override it: dropped.
    }
    // Keys that had no line yet go to the end.
    for (const auto& [key, value] : pending) out += key + "=" + value + "\n";
    WriteAll(path_, out);
}

namespace {
const char anchor = 0;  // any object of this library tells the loader which file it came from
}

// Keeps the trailing slash, so "/opt/sim/lib.so" gives "/opt/sim/" and a file name can be appended
// directly. Without a known directory it is empty, and the path is then relative to the working
// directory.
std::string LibraryDirectory() {
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Pauses first, so a simulated failure is delayed too. An empty result means go ahead, hence
// "error.create=" with no message does not fail.
std::string Prepare(const std::map<std::string, std::string>& card, const std::string& operation) {
    const auto delay = card.find("delay_ms");
    if (delay != card.end()) {
        const long ms = std::strtol(delay->second.c_str(), nullptr, 10);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    const auto error = card.find("error." + operation);
    return error == card.end() ? std::string() : error->second;
}

// Uses malloc because the text crosses the C interface and is released with free; the extra byte
// is the terminating null.
char* Duplicate(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace varnelle::sim
