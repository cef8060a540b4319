/*
 * Reads and writes the client's settings through the profile functions, with file and section
 * fixed here. Nothing is cached: each read opens the file again, so a saved value shows up in the
 * next read.
 */
#include "support/Config.h"

#include "support/ExeDir.h"
#include "support/IniFile.h"

namespace varnelle {

std::string ConfigFileName() { return ExecutableDirectory() + "cliconfig.ini"; }

std::string ReadConfigString(std::string_view key, std::string_view def) {
    return ReadProfileString(ConfigFileName(), kConfigSection, key, def);
}

int ReadConfigInteger(std::string_view key, int def) {
    return ReadProfileInteger(ConfigFileName(), kConfigSection, key, def);
}

ClientConfig ReadClientConfig() {
    ClientConfig config;
    config.CLIURL = ReadConfigString("CLIURL", "");
    config.USERNO = ReadConfigString("USERNO", "");
    // A SYSNAME= line with nothing after it gives an empty text, not the default.
    config.SYSNAME = ReadConfigString("SYSNAME", kDefaultSysName);
    config.HTTPPORT = ReadConfigInteger("HTTPPORT", kDefaultHttpPort);
    return config;
}

void SaveUserNo(const std::string& value) {
    if (value.empty()) return;
    WriteProfileString(ConfigFileName(), kConfigSection, "USERNO", value);
}

}  // namespace varnelle
