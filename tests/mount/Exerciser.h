#pragma once

// A seeded random exercise of a real mount: writes at random offsets, truncates, descriptors
// closed and opened again, readers open during writes, editor saves, renames, unmounts, a killed
// host, the service out of reach and a SQLite database written round after round. Every step is
// checked at once against a model of every file (names, sizes and bytes), and the end against
// what another device of the account sees.
//
// Each operation is drawn from a generator of its own, seeded with the seed and the operation's
// index, so a seed names a run. Where the drive may refuse a step (while the service is out of
// reach) its answer can still steer later choices.
//
// The same steps can be called one by one (script()), which is how a failure found by a random
// run becomes a short case of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vt {
class Engine;
}

namespace vt::mounttest {

// Kinds of operation, with the names VT_EXERCISE_KINDS knows them by.
enum class ExerciseKind {
    write,        // "write": bytes at a random offset through an open descriptor, holes and piece edges included
    truncate,     // "truncate": to a smaller or larger size, by path or through a descriptor
    reopen,       // "reopen": a writer closed, or one opened (sometimes with O_TRUNC or O_APPEND)
    reader,       // "reader": a read-only descriptor opened or closed; it must read what the writers wrote
    create,       // "create": a new file, sometimes left open
    unlink,       // "unlink"
    rename,       // "rename": to a free name, in the same folder or the other
    caseRename,   // "case": a.txt -> A.txt
    renameOver,   // "over": over an existing file, which it replaces
    editorSave,   // "save": a temporary file beside the original, written, synced, closed and renamed over it
    orphans,      // "orphans": descriptors stay open on files unlinked or replaced (else they are closed first)
    pause,        // "pause": time for uploads to finish in between
    remount,      // "remount": a clean unmount with a short drain, and a mount again
    kill,         // "kill": kill -9 of the host between programs (every descriptor closed), and a mount again
    killWriting,  // "killwriting": kill -9 of the host while descriptors are open, and a mount again
    outage,       // "outage": the service unreachable for a few operations
    sqlite,       // "sqlite": a round of a SQLite database: open, insert/update/delete, close, verify
};

struct ExerciseSettings {
    std::uint64_t seed = 1;
    std::size_t operations = 200;
    std::set<ExerciseKind> kinds = allKinds();
    std::size_t largestWrite = 3 << 20;
    // Where the whole log of the run goes as well, when set.
    std::filesystem::path logFile;

    static std::set<ExerciseKind> allKinds();
    static const char* nameOf(ExerciseKind kind);
    static std::optional<ExerciseKind> kindNamed(std::string_view name);
    // "write,truncate" keeps only those; "-kill,-outage" takes those away from the defaults.
    // Throws std::invalid_argument for an unknown name.
    static std::set<ExerciseKind> parseKinds(std::string_view text, const std::set<ExerciseKind>& defaults);
    static std::string kindList(const std::set<ExerciseKind>& kinds);
    // VT_EXERCISE_SEED, VT_EXERCISE_OPS, VT_EXERCISE_KINDS and VT_EXERCISE_LOG over the given defaults.
    static ExerciseSettings fromEnvironment(ExerciseSettings defaults);
};

// What the exerciser asks of whoever owns the mount. Each call throws std::runtime_error when it
// could not be done (a host that did not mount, or did not end cleanly).
class ExerciseHost {
public:
    virtual ~ExerciseHost() = default;
    virtual std::filesystem::path mountPoint() = 0;
    // Mounts again; the host gets this many seconds to drain its uploads when told to stop.
    virtual void mountVolume(double drainSeconds) = 0;
    // SIGTERM: the host drains for as long as it was mounted with, unmounts and ends with 0.
    virtual void unmountVolume() = 0;
    // SIGKILL, and the mount it leaves behind taken away.
    virtual void killHost() = 0;
    // Every request to the service fails (dropped connections) until serviceUp().
    virtual void serviceDown() = 0;
    virtual void serviceUp() = 0;
    // What helps a developer see why: the host's output, its outbox and staging folders.
    virtual std::string diagnostics() = 0;
};

// Every file the user has, by identity, and the names that lead to them. Paths are relative to
// the mount, "/"-separated; "" is the root folder. A file stays while unlinked as long as a
// descriptor holds it.
class ExerciseModel {
public:
    struct File {
        std::string bytes;
        bool linked = true;
    };

    int create(const std::string& path);
    void write(int id, std::uint64_t offset, std::string_view data);
    void truncate(int id, std::uint64_t size);
    void unlink(const std::string& path);
    // As POSIX rename: a file at `to` is replaced.
    void rename(const std::string& from, const std::string& to);
    void forget(int id) { files_.erase(id); }

    std::optional<int> at(const std::string& path) const;
    const std::map<int, File>& files() const { return files_; }
    const File& file(int id) const { return files_.at(id); }
    File& file(int id) { return files_.at(id); }
    bool has(int id) const { return files_.contains(id); }
    const std::map<std::string, int>& names() const { return names_; }
    const std::set<std::string>& folders() const { return folders_; }
    void addFolder(const std::string& path) { folders_.insert(path); }
    // The names directly in a folder, files and folders.
    std::set<std::string> entriesOf(const std::string& folder) const;
    // The path in the folder whose name equals `name` but for letter case, if any.
    std::optional<std::string> sameButCase(const std::string& folder, const std::string& name) const;
    std::optional<std::string> pathOf(int id) const;

    static std::string parentOf(const std::string& path);
    static std::string nameOf(const std::string& path);
    static std::string join(const std::string& folder, const std::string& name);
    static std::string folded(std::string_view name);

private:
    std::map<int, File> files_;
    std::map<std::string, int> names_;
    std::set<std::string> folders_ = {""};
    int next_ = 1;
};

// A failed check, with what was expected and what was found.
struct ExerciseMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Exerciser {
public:
    Exerciser(ExerciseHost& host, ExerciseSettings settings);
    ~Exerciser();
    Exerciser(const Exerciser&) = delete;
    Exerciser& operator=(const Exerciser&) = delete;

    // Runs the operations; false at the first mismatch or unexpected error, report() saying
    // what, at which operation, after which operations and how to run it again.
    bool run();
    // Runs steps called by hand; false at the first mismatch, reported as by run().
    bool script(const std::function<void(Exerciser&)>& steps);
    // Closes every descriptor, checks every file, unmounts with the drain mounted with, mounts
    // with a long one, checks again and unmounts: after this the service should hold everything.
    bool finish(double drainSeconds = 120);
    // Compares the tree another device of the account sees (after its sync) with the model:
    // the same folders and files, names spelled the same, sizes and bytes; nothing more.
    bool checkRemote(Engine& other, const std::filesystem::path& scratch);

    const std::string& report() const { return report_; }
    const ExerciseSettings& settings() const { return settings_; }
    // How often each kind ran, for the log of a passing run.
    std::string summary() const;

    // ---- Steps. Each changes the mount, then the model, then checks what it touched (and the
    // listings). Descriptors are named by the numbers open() returns. ----

    // O_RDONLY opens a reader; anything else a writer, O_RDWR added.
    int open(const std::string& path, int flags = 0);
    void close(int descriptor);
    void write(int descriptor, std::uint64_t offset, std::size_t length);
    void truncate(const std::string& path, std::uint64_t size);
    void truncate(int descriptor, std::uint64_t size);
    void unlink(const std::string& path);
    void rename(const std::string& from, const std::string& to);
    void mkdir(const std::string& path);
    // A file of new bytes, closed.
    void create(const std::string& path, std::size_t length);
    // An editor's save: `length` new bytes written to `temporaryName` beside the file, synced,
    // closed and renamed over it.
    void save(const std::string& path, const std::string& temporaryName, std::size_t length);
    void pause(std::chrono::milliseconds length);
    // Every file and listing checked, again and again for this long (uploads finish meanwhile).
    void watch(std::chrono::milliseconds length);
    // Every descriptor closed, a clean unmount (with the drain mounted with), a mount with this one.
    void remount(double drainSeconds);
    // kill -9 of the host, every descriptor closed first or left open, and a mount again.
    void kill(bool closeFirst);
    void serviceDown();
    void serviceUp();
    // One round of the database: opened, written in a few transactions, closed, verified.
    void databaseRound(bool wal);

private:
    struct Handle {
        int fd = -1;
        int file = 0;
        int number = 0;
        bool reader = false;
        bool append = false;
    };
    struct Database;

    void step(std::mt19937_64& rng);
    ExerciseKind pick(std::mt19937_64& rng) const;
    bool enabled(ExerciseKind kind) const { return settings_.kinds.contains(kind); }

    // ---- random operations: arguments drawn, then the steps above ----
    void opWrite(std::mt19937_64& rng);
    void opTruncate(std::mt19937_64& rng);
    void opReopen(std::mt19937_64& rng);
    void opReader(std::mt19937_64& rng);
    void opCreate(std::mt19937_64& rng);
    void opUnlink(std::mt19937_64& rng);
    void opRename(std::mt19937_64& rng, ExerciseKind kind);
    void opEditorSave(std::mt19937_64& rng);
    void opOutage(std::mt19937_64& rng);

    // ---- helpers of the steps ----
    void begin();
    void checkStep();
    Handle& handle(int number);
    std::optional<int> openQuietly(const std::string& path, int flags);
    bool writeBytes(Handle& handle, std::uint64_t offset, const std::string& data);
    bool closeQuietly(int number);
    bool renameQuietly(const std::string& from, const std::string& to);
    void saveBytes(const std::string& path, const std::string& temporaryName, const std::string& bytes, std::size_t buffer);
    // Closes the descriptors on a file about to be unlinked or replaced, unless orphans are exercised.
    void releaseBeforeLosing(const std::optional<int>& file);
    void closeAll();
    void dropForgotten();
    // False when the service being away excuses the failure; otherwise it is thrown.
    bool excused(int error, const std::string& what);
    bool away() const { return outage_; }

    // ---- checks ----
    void checkTouched();
    void checkEverything();
    void checkFile(int id);
    void checkListing();
    void compareBytes(const std::string& what, const std::string& expected, const std::string& got) const;
    std::string readWhole(const std::filesystem::path& path, int& unreadable) const;

    // ---- choices ----
    std::vector<std::string> filePaths() const;
    std::optional<std::string> pickFile(std::mt19937_64& rng) const;
    std::vector<int> handlesOf(bool readers) const;
    // A name from the pool that no entry in the folder holds under any spelling.
    std::optional<std::string> freeName(const std::string& folder, std::mt19937_64& rng) const;
    std::string folderPick(std::mt19937_64& rng) const;
    // Bytes that carry the operation and the offset they are written for.
    std::string content(std::uint64_t offset, std::size_t length) const;
    std::uint64_t pickSize(std::mt19937_64& rng, std::uint64_t current) const;
    std::filesystem::path on(const std::string& path) const { return mount_ / path; }
    static bool isDatabaseName(const std::string& path);

    void log(const std::string& line);
    std::string op() const { return "#" + std::to_string(index_) + " "; }
    std::string name(const Handle& h) const;
    std::string fail(const std::string& what);

    ExerciseHost& host_;
    ExerciseSettings settings_;
    std::filesystem::path mount_;
    ExerciseModel model_;
    std::vector<Handle> handles_;
    std::set<int> touched_;
    std::unique_ptr<Database> database_;
    std::size_t index_ = 0;
    bool scripted_ = false;
    bool checkEverything_ = false;
    int numbers_ = 0;
    bool outage_ = false;
    int outageLeft_ = 0;
    double drain_ = 0.3;
    std::vector<std::string> log_;
    std::map<ExerciseKind, std::size_t> counts_;
    std::string report_;
};

}  // namespace vt::mounttest
