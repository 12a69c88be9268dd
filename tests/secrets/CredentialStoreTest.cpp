/*
 * Runs one set of contract tests against two credential stores, one in memory and one from the
 * system, through a parameterised fixture that builds a store per test, notes the items written
 * and removes them afterwards. Separate tests check injected failures and error texts. For an
 * unreachable Secret Service the program starts itself again with a prepared environment. In that
 * child a namespace-scope initializer does the work before main and exits, and the parent judges
 * the exit status, the printed text and the files left on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/SecretServiceTests.h"
#include "platform/secrets/CredentialStore.h"
#include "platform/secrets/MemoryCredentialStore.h"
#include "platform/secrets/SecretServiceStore.h"

// posix_spawn takes the environment as an argument; BareBus hands this process's own to the bus
// daemon.
extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;
using Reason = CredentialStoreError::Reason;

// Service names unique to one run, so runs against a shared keyring never see each other's items.
std::string uniqueService(const std::string& stem) {
    // Computed once per process, so the same stem gives the same name again. Another process gets
    // another random number and process id.
    static const std::string run = [] {
        std::random_device device;
        return std::to_string(device()) + "-" + std::to_string(::getpid());
    }();
    return "app.vantrel.test." + stem + "." + run;
}

// One row of the parameterised suite. The store comes from a function, not a ready object, so
// nothing is built for a backend until its test has passed the gate in SetUp.
struct Backend {
    std::string name;
    std::function<std::shared_ptr<CredentialStore>()> make;
    bool needsSecretService;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // This stands before make(), so when it ends SetUp the store is still null. TearDown runs
        // even then, which is why it checks the pointer first.
        if (GetParam().needsSecretService) VT_REQUIRE_SECRET_SERVICE();
        store = GetParam().make();
        // The name of a parameterised test includes its backend suffix, for example
        // "SecretsRoundTripExactly/Memory", so two backends never share a service name.
        service = uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    void TearDown() override {
        if (!store) return;
        // The list can hold the same item twice, or one the test already removed; the contract
        // makes removing a missing item harmless. Catching inside the loop lets the remaining
        // items be removed after one removal fails.
        for (const auto& [svc, account] : made) {
            try {
                store->remove(svc, account);
            } catch (const CredentialStoreError&) {
            }
        }
    }

    void put(const std::string& svc, const std::string& account, const std::string& secret) {
        // Noted before the write, so an item is still cleaned up if set() stores it and then
        // throws.
        made.emplace_back(svc, account);
        store->set(svc, account, secret);
    }

    std::shared_ptr<CredentialStore> store;
    std::string service;
    std::vector<std::pair<std::string, std::string>> made;
};

TEST_P(CredentialStoreContract, MissingItemReadsAsNothingAndRemovesCleanly) {
    EXPECT_EQ(store->get(service, "nobody"), std::nullopt);
    EXPECT_NO_THROW(store->remove(service, "nobody"));
}

TEST_P(CredentialStoreContract, SecretsRoundTripExactly) {
    struct Case {
        const char* name;
        std::string secret;
    };
    // The string with a nul needs its explicit length of 3; built from the literal alone it would
    // end after "a". The long one is 64 * 1024 = 65536 bytes.
    const std::vector<Case> cases = {
        {"json", "{\n  \"accountId\": \"acct-1\",\n  \"masterKey\": \"q83gZbFTbGGixv1LVTT5cF\"\n}"},
        {"unicode", "p\u00e4ss w\u00f6rd \u03a3\u03c3 \U0001F512"},
        {"empty", ""},
        {"embedded nul", std::string("a\0b", 3)},
        {"long", std::string(64 * 1024, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(service, c.name, c.secret);
        EXPECT_EQ(store->get(service, c.name), c.secret);
    }
}

TEST_P(CredentialStoreContract, SetReplacesAndRemoveDeletesOnlyTheNamedItem) {
    // "alice" exists under both services and "bob" shares alice's service, so a store that looked
    // at only one half of the service and account pair would fail below.
    const std::string other = service + ".other";
    put(service, "alice", "first");
    put(service, "bob", "bob's");
    put(other, "alice", "other service");

    put(service, "alice", "second");
    EXPECT_EQ(store->get(service, "alice"), "second");
    EXPECT_EQ(store->get(service, "bob"), "bob's");
    EXPECT_EQ(store->get(other, "alice"), "other service");

    store->remove(service, "alice");
    EXPECT_EQ(store->get(service, "alice"), std::nullopt);
    EXPECT_EQ(store->get(service, "bob"), "bob's");
    EXPECT_EQ(store->get(other, "alice"), "other service");
}

TEST_P(CredentialStoreContract, ParallelCallersDoNotInterfere) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, and thread t touches only element t, so
    // the counters need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Noted here on the main thread and not through put(), because the workers would otherwise
        // append to the shared vector at the same time.
        made.emplace_back(service, "thread" + std::to_string(t));
        // t is captured by value since the loop goes on changing it; the objects captured by
        // reference outlive the threads because of the joins below.
        threads.emplace_back([&, t] {
            const std::string account = "thread" + std::to_string(t);
            for (int round = 0; round < 5; ++round) {
                const std::string secret = account + "-" + std::to_string(round);
                store->set(service, account, secret);
                if (store->get(service, account) != secret) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreContract,
                         ::testing::Values(Backend{"Memory", [] { return std::make_shared<MemoryCredentialStore>(); }, false},
                                           Backend{"SecretService", [] { return CredentialStore::system(); }, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryCredentialStore, InjectedFailuresAreTypedAndReversible) {
    MemoryCredentialStore store;
    store.set("svc", "acct", "secret");
    for (Reason reason : {Reason::unavailable, Reason::locked, Reason::failed}) {
        // The failure stays in force for all three operations, until the next reason replaces it
        // or nullopt lifts it.
        store.failWith(reason);
        for (const auto& operation : std::vector<std::function<void()>>{
                 [&] { store.set("svc", "acct", "other"); },
                 [&] { (void)store.get("svc", "acct"); },
                 [&] { store.remove("svc", "acct"); },
             }) {
            try {
                operation();
                ADD_FAILURE() << "operation succeeded while failing";
            } catch (const CredentialStoreError& error) {
                EXPECT_EQ(error.reason(), reason);
            }
        }
    }
    store.failWith(std::nullopt);
    // Still the first value: neither the failed set to "other" nor the failed remove had any
    // effect.
    EXPECT_EQ(store.get("svc", "acct"), "secret");
}

TEST(CredentialStoreError, TextsAreDistinctAndNeverEmpty) {
    const CredentialStoreError unavailable(Reason::unavailable, "detail");
    const CredentialStoreError locked(Reason::locked);
    const CredentialStoreError failed(Reason::failed);
    EXPECT_NE(std::string(unavailable.what()), locked.what());
    EXPECT_NE(std::string(locked.what()), failed.what());
    EXPECT_NE(std::string(unavailable.what()), failed.what());
    // The detail is kept apart from the message, so code that shows what() does not show the
    // detail with it.
    EXPECT_EQ(std::string(unavailable.what()).find("detail"), std::string::npos);
    EXPECT_EQ(unavailable.detail(), "detail");
}

// --- No Secret Service reachable -------------------------------------------------------------
//
// A process connects to its session bus once, so each case runs this test program again as a
// child with the environment of the case; the child only tries the store and exits.

constexpr const char* childFlag = "VT_SECRETS_UNREACHABLE_CHILD";

// The child's whole work: every operation must fail as unavailable. Exits with the number of
// operations that did not, before the test framework starts.
[[maybe_unused]] const bool childMode = [] {
    // The initializer runs before main. In an ordinary run it returns here and the tests follow;
    // with the flag set it goes on and leaves through _Exit, so main is never entered.
    if (!std::getenv(childFlag)) return false;
    SecretServiceStore store;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"set", [&] { store.set("app.vantrel.test.unreachable", "acct", "do-not-store-this-secret"); }},
        {"get", [&] { (void)store.get("app.vantrel.test.unreachable", "acct"); }},
        {"remove", [&] { store.remove("app.vantrel.test.unreachable", "acct"); }},
    };
    int wrong = 0;
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            std::printf("%s succeeded without a Secret Service\n", name);
            ++wrong;
        } catch (const CredentialStoreError& error) {
            // Right means two things here: the reason is unavailable, and the message does not
            // repeat the secret handed to set().
            const bool typed = error.reason() == Reason::unavailable;
            const bool clean = std::string(error.what()).find("do-not-store") == std::string::npos;
            std::printf("%s: %s (%s)\n", name, error.what(), error.detail().c_str());
            if (!typed || !clean) ++wrong;
        } catch (const std::exception& error) {
            std::printf("%s failed with an untyped error: %s\n", name, error.what());
            ++wrong;
        }
    }
    std::printf("child-ran-every-operation\n");
    // _Exit does not flush stdio buffers, so without this the parent could miss the lines printed
    // above, including the marker it searches for.
    std::fflush(stdout);
    std::_Exit(wrong);
}();


// Every regular file below a folder, to prove that nothing was written in place of the store.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> found;
    // Directories are not counted, so the empty folder tree prepared for a case gives an empty
    // list.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    return found;
}

// A bus with nothing that can provide the Secret Service: no service files to activate.
class BareBus {
public:
    // Writes the configuration, starts the daemon and waits for its socket. A missing daemon or a
    // failed start does not throw; it shows as running() being false.
    explicit BareBus(const fs::path& folder) {
        const fs::path config = folder / "bus.conf";
        socket_ = folder / "bus.socket";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // complete and closed before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string daemon = "/usr/bin/dbus-daemon";
        if (!fs::exists(daemon)) return;
        std::vector<std::string> args = {daemon, "--nofork", "--config-file=" + config.string()};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay alive until posix_spawn returns.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // With --nofork the spawned process is the daemon itself, so pid_ is the right one to
        // signal and reap in the destructor.
        const int spawned = posix_spawn(&pid_, daemon.c_str(), &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            // After a failed spawn the value of pid_ is unspecified; zero keeps the destructor
            // from signalling some other process.
            pid_ = 0;
            return;
        }
        // The spawn returns before the daemon listens. This waits at most 200 * 25 ms = 5 seconds;
        // after that running() is false, but the destructor still stops the process.
        for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~BareBus() {
        // Zero must not get through: kill(0, ...) would signal this test's whole process group.
        // The wait afterwards reaps the daemon so that no zombie stays.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && fs::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    fs::path socket_;
    pid_t pid_ = 0;
};

TEST(SecretServiceUnreachable, FailsWithTypedErrorAndWritesNoFile) {
    const fs::path root = fs::temp_directory_path() / ("vt-secrets-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bus");
    // Its folder lies beside root / "case", so the daemon's configuration and socket are outside
    // the tree searched for stray files.
    BareBus bareBus(root / "bus");

    struct Case {
        const char* name;
        std::optional<std::string> busAddress;  // nothing: no address at all
        bool needsBareBus;
    };
    const std::vector<Case> cases = {
        {"no session bus address", std::nullopt, false},
        {"nothing listening at the bus address", "unix:path=" + (root / "no-such-socket").string(), false},
        {"a bus without a Secret Service", bareBus.address(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the daemon this case cannot run: in CI that counts as a failure, elsewhere it is
        // only printed. The other cases run either way.
        if (c.needsBareBus && !bareBus.running()) {
            if (testing::runningInCI()) ADD_FAILURE() << "dbus-daemon is not available";
            std::printf("skipping case \"%s\": dbus-daemon is not available\n", c.name);
            continue;
        }
        const fs::path home = root / "case";
        fs::remove_all(home);
        for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(home / sub);
        // The XDG base directory rules ask for a runtime directory that only its owner can access.
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

        std::vector<std::string> env = {
            std::string(childFlag) + "=1",
            "HOME=" + (home / "home").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "PATH=/usr/bin:/bin",
        };
        // With nothing set, the variable is left out altogether, which is a different case from an
        // address that leads nowhere.
        if (c.busAddress) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *c.busAddress);
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
        }

        const testing::ChildResult child = testing::runSelf(env);
        EXPECT_EQ(child.status, 0) << child.output;
        // A zero status alone would not prove that the child went through its operations; the
        // marker is printed only after the loop over them.
        EXPECT_NE(child.output.find("child-ran-every-operation"), std::string::npos) << child.output;
        EXPECT_EQ(filesBelow(home), std::vector<std::string>{});
    }
    fs::remove_all(root);
}

// In CI a Secret Service that did not come up fails the tests that need it; elsewhere they skip.
TEST(SecretServiceGate, MissingServiceFailsOnlyInCI) {
    if (std::getenv(childFlag)) GTEST_SKIP() << "runs in the parent only";
    struct Case {
        const char* name;
        bool ci;
        int status;
    };
    for (const Case c : {Case{"in CI", true, 1}, Case{"elsewhere", false, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        if (c.ci) env.emplace_back("CI=true");
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
        }
        // Only the Secret Service instances are selected, with no bus address in the environment.
        // A failed test makes the program exit with 1, while skipped tests leave it at 0.
        const testing::ChildResult child =
            testing::runSelf(env, {"--gtest_filter=Backends/CredentialStoreContract.*/SecretService"});
        EXPECT_EQ(child.status, c.status) << child.output;
        // Needed because a filter that matches no test also exits with 0; the text shows that the
        // gate was really reached.
        EXPECT_NE(child.output.find(testing::noSecretServiceText), std::string::npos) << child.output;
    }
}

}  // namespace
}  // namespace vt
