// Seeded random operations on a real mount, each checked against a model of every file, and the
// end checked against what another device of the account sees. CI runs a fixed seed and a
// bounded number of operations; VT_EXERCISE_SEED, VT_EXERCISE_OPS, VT_EXERCISE_KINDS and
// VT_EXERCISE_LOG make longer or narrower runs (see README.md).

#include <iostream>

#include "tests/mount/ExerciserFixture.h"

namespace vt::mounttest {
namespace {

// Sanitized builds run everything several times slower: fewer operations keep them bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kScale = 4;
#else
constexpr std::size_t kScale = 1;
#endif

class RandomExerciserTest : public ExerciserTest {
protected:
    void exercise(const ExerciseSettings& defaults) {
        const auto settings = ExerciseSettings::fromEnvironment(defaults);
        MOUNT({"--drain", "0.3"});
        Exerciser exerciser(*this, settings);
        ASSERT_TRUE(exerciser.run()) << exerciser.report() << again();
        finishAndCompare(exerciser);
        std::cout << "[ exercised ] " << exerciser.summary() << std::endl;
    }
};

TEST_F(RandomExerciserTest, EveryFileKeepsWhatWasWrittenLast) {
    ExerciseSettings defaults;
    defaults.seed = 1;
    defaults.operations = 240 / kScale;
    exercise(defaults);
}

TEST_F(RandomExerciserTest, ADatabaseWrittenInManyRoundsReadsBackAsWritten) {
    ExerciseSettings defaults;
    defaults.seed = 1;
    defaults.operations = 80 / kScale;
    defaults.kinds = {ExerciseKind::sqlite, ExerciseKind::pause, ExerciseKind::remount, ExerciseKind::kill};
    exercise(defaults);
}

}  // namespace
}  // namespace vt::mounttest
