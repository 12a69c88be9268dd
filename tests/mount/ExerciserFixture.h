#pragma once

// The mount fixture as the exerciser's host: the volume host started and stopped as a child
// process, the loopback service taken out of reach with faults, and what to show a developer
// when a check fails.

#include <signal.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/mount/Exerciser.h"
#include "tests/mount/MountFixture.h"

namespace vt::mounttest {

class ExerciserTest : public MountTest, public ExerciseHost {
protected:
    std::filesystem::path mountPoint() override { return mnt(); }

    void mountVolume(double drainSeconds) override {
        std::ostringstream drain;
        drain << drainSeconds;
        MountTest::mount({"--drain", drain.str()});
        if (!host_ || !host_->running()) throw std::runtime_error("the volume did not mount");
    }

    void unmountVolume() override {
        host_->stop(SIGTERM);
        if (host_->exitCode() != 0) {
            const std::string how = host_->signal() != 0 ? std::string("signal ") + ::strsignal(host_->signal())
                                                         : "exit code " + std::to_string(host_->exitCode());
            throw std::runtime_error("the host ended with " + how + " after SIGTERM:\n" + tail(host_->output()));
        }
    }

    void killHost() override { host_->stop(SIGKILL); }

    void serviceDown() override { service_.addFault("", ".*", testing::Fault::dropConnection(), 0); }
    void serviceUp() override { service_.clearFaults(); }

    std::string diagnostics() override {
        std::ostringstream out;
        if (host_) out << "host output (end):\n" << tail(host_->output()) << "\n";
        for (const auto* folder : {"fs/outbox", "fs/staging", "fs/not uploaded"}) {
            out << folder << ":";
            std::error_code error;
            for (std::filesystem::directory_iterator entry(home() / folder, error), end; !error && entry != end; entry.increment(error)) {
                out << " " << entry->path().filename().string();
                if (entry->is_regular_file()) out << " (" << entry->file_size() << ")";
                if (entry->path().extension() == ".json") {
                    std::ifstream in(entry->path());
                    out << "\n" << std::string(std::istreambuf_iterator<char>(in), {}) << "\n";
                }
            }
            out << "\n";
        }
        return out.str();
    }

    static std::string tail(const std::string& text) { return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text; }

    // How to run the failing case again, after the exerciser's own report.
    static std::string again() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("  with --gtest_filter=") + info->test_suite_name() + "." + info->name() + "\n";
    }

    // After the steps: the uploads drained, and the other device sees exactly the model.
    void finishAndCompare(Exerciser& exerciser) {
        ASSERT_TRUE(exerciser.finish()) << exerciser.report() << again();
        engine_->sync();
        ASSERT_TRUE(exerciser.checkRemote(*engine_, scratch())) << exerciser.report() << again();
    }
};

}  // namespace vt::mounttest
