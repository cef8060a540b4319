#pragma once
// What every reader test starts from: a temporary executable directory (log and driver library
// there), a fixed clock, and one backend of the contract tests.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../testing/TempDir.h"
#include "CardBackends.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle::testing {

class ReaderFixture : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        SetExecutableDirectoryForTesting(dir_.dir());
        SetClockForTesting([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
        backend_ = GetParam().make(dir_.dir());
    }
    void TearDown() override {
        backend_.reset();
        SetClockForTesting({});
        SetExecutableDirectoryForTesting({});
        SetLocalCodePageForTesting({});
    }

    // The texts of today's log lines, without the time stamp.
    std::vector<std::string> LogLines() const {
        const std::string text = ReadFile(dir_.path() / "Log" / "20240309.log");
        std::vector<std::string> lines;
        const std::string prefix = "2024-03-09 14:05:07: ";
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            lines.push_back(line.substr(prefix.size()));
            start = end + 2;
        }
        return lines;
    }

    // A UTF-8 literal in the local code page.
    static std::string L(const std::string& utf8) { return Utf8ToLocal(utf8); }

    TempDir dir_;
    std::unique_ptr<CardBackend> backend_;
};

inline std::string BackendName(const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; }

}  // namespace varnelle::testing
