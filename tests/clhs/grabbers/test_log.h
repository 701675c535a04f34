// A library log of a test's own: a private folder, module name and log file,
// with the caller id column on, so tests can read which channel a line went to.
#pragma once

#include "clhs/log/clhs_log.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvr::test {

class TestLog {
public:
    explicit TestLog(std::uint32_t bits) : folder_("qvr-grabber-log") {
        static std::atomic<int> serial{0};
        platform::set_env("QVR_COMMON_APPDATA", folder_.path());
        module_ = "qvrgrab-" + std::to_string(platform::current_process_id()) + "-" +
                  std::to_string(serial++);
        file_ = folder_.file(module_ + ".log");
        std::ofstream(file_).flush(); // the log writes only into an existing file
        const std::string params = folder_.file("params.ini");
        std::ofstream(params) << "LOGGING=0x" << std::hex << (bits | clhs::LOG_ID) << "\n"
                              << "LOGTHREAD=0\nLOGFILEPATH=" << folder_.path() << "\n";
        EXPECT_EQ(log_.get_logparam(params.c_str()), QVR_NOERROR);
        log_.init_logging(module_.c_str());
        EXPECT_TRUE(log_.file_open());
    }

    clhs::Cclhs_log& log() { return log_; }

    std::string text() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The lines that contain `what`.
    std::vector<std::string> lines_with(const std::string& what) const {
        std::vector<std::string> found;
        std::stringstream s(text());
        for (std::string line; std::getline(s, line);) {
            if (line.find(what) != std::string::npos) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                found.push_back(line);
            }
        }
        return found;
    }
    int count(const std::string& what) const { return static_cast<int>(lines_with(what).size()); }
    bool has(const std::string& what) const { return count(what) > 0; }

private:
    test_support::TempFolder folder_;
    std::string module_;
    std::string file_;
    clhs::Cclhs_log log_;
};

} // namespace qvr::test
