#pragma once
// The simulated card of a simulator driver: a small key=value file (UTF-8) beside the driver
// library, re-read at every operation so that edits take effect at once, and rewritten when a
// write changes the card. Lines starting with '#' are comments and are kept.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnelle::sim {

class SimStore {
public:
    // defaults: the file's contents when it does not exist yet (written out on first use).
    SimStore(std::string fileName, std::string defaults);

    std::map<std::string, std::string> Load();
    // Sets the given keys, keeping every other line of the file as it is.
    void Update(const std::map<std::string, std::string>& values);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string defaults_;
};

// The folder of the shared library that holds this code, with a trailing '/'.
std::string LibraryDirectory();

// Waits for the "delay_ms" of the card, then returns the "error.<operation>" message ("" for none).
std::string Prepare(const std::map<std::string, std::string>& card, const std::string& operation);

// A copy of text for the client to free with free().
char* Duplicate(const std::string& text);

}  // namespace varnelle::sim
