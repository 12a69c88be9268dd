// Seeded random operations on a real mount, each checked against a model of every file, and the
// end checked against what another device of the account sees. CI runs a fixed seed and a
// bounded number of operations; VT_EXERCISE_SEED, VT_EXERCISE_OPS and VT_EXERCISE_KINDS make
// longer or narrower runs (see README.md).

#include <signal.h>

#include <sstream>

#include "tests/mount/Exerciser.h"
#include "tests/mount/MountFixture.h"

namespace vt::mounttest {
namespace {

// Sanitized builds run everything several times slower: fewer operations keep them bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kScale = 4;
#else
constexpr std::size_t kScale = 1;
#endif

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
            throw std::runtime_error("the host ended with " + std::to_string(host_->exitCode()) + " after SIGTERM:\n" + tail(host_->output()));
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
            }
            out << "\n";
        }
        return out.str();
    }

    static std::string tail(const std::string& text) { return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text; }

    // The whole exercise: the operations, the drain, and the other device's view.
    void exercise(const ExerciseSettings& defaults) {
        const auto settings = ExerciseSettings::fromEnvironment(defaults);
        MOUNT({"--drain", "0.3"});
        Exerciser exerciser(*this, settings);
        const auto again = std::string("\n  with --gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(exerciser.run()) << exerciser.report() << again;
        ASSERT_TRUE(exerciser.finish()) << exerciser.report() << again;
        engine_->sync();
        ASSERT_TRUE(exerciser.checkRemote(*engine_, scratch())) << exerciser.report() << again;
        std::cout << "[ exercised ] " << exerciser.summary() << std::endl;
    }
};

TEST_F(ExerciserTest, RandomOperationsKeepEveryFileAsWritten) {
    ExerciseSettings defaults;
    defaults.seed = 1;
    defaults.operations = 240 / kScale;
    exercise(defaults);
}

TEST_F(ExerciserTest, ADatabaseWrittenInManyRoundsReadsBackAsWritten) {
    ExerciseSettings defaults;
    defaults.seed = 1;
    defaults.operations = 60 / kScale;
    defaults.kinds = {ExerciseKind::sqlite, ExerciseKind::pause, ExerciseKind::remount, ExerciseKind::kill};
    exercise(defaults);
}

}  // namespace
}  // namespace vt::mounttest
