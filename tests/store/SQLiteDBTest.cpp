/*
 * Exercises SQLiteDB on real database files in temporary folders, from opening and binding values
 * through statement reuse and transactions to threads and a second process. Cases built on the
 * fixture get a fresh connection with one table, and mostly judge an operation by reading rows
 * back through that connection. Failures are checked through the text of DBError. Cases about
 * foreign files, reader snapshots and locking also open further connections or start a child
 * process, and there the order of closing, waiting and counting matters.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/store/SQLiteDB.h"
#include "tests/store/StoreTestSupport.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// helper process inherits the environment of the test.
extern char** environ;

namespace vt {
namespace {

using testsupport::TempDir;
using Value = SQLiteDB::Value;
using Row = SQLiteDB::Row;

class SQLiteDBTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because members are built in order and destroyed in reverse: the folder
    // exists before the database opens, and the connection closes before the folder object goes
    // away.
    SQLiteDB db{dir / "test.sqlite"};

    // INTEGER PRIMARY KEY makes id the row's own key, so inserting an id twice is the handy
    // constraint failure that later tests provoke.
    void SetUp() override { db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ratio REAL);"); }

    // COUNT(*) gives one row even for an empty table, so at(0) has something to read. It goes
    // through db itself, which lets tests call it inside a transaction or use it as proof that the
    // connection still works.
    std::int64_t count() {
        return db.query("SELECT COUNT(*) FROM t", {}, [](const Row& r) { return r.int64(0); }).at(0);
    }
};

TEST_F(SQLiteDBTest, OpensWithWalAndConnectionSettings) {
    // Reads a setting back as text whatever its type, which is why the numeric settings below are
    // compared with strings.
    auto text = [&](const std::string& sql) { return db.query(sql, {}, [](const Row& r) { return r.text(0); }).at(0); };
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(text("PRAGMA foreign_keys"), "0");
    // The timeout is in milliseconds, so a statement waits up to 10 seconds for another
    // connection's lock before it fails. The two-process test depends on that patience.
    EXPECT_EQ(text("PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(testsupport::permissions(dir / "test.sqlite"), 0600u) << "a new database is private from the start";
}

TEST_F(SQLiteDBTest, OpenFailureNamesThePath) {
    // SQLite can create a missing file but not a missing folder, so this path fails on opening and
    // not at the first statement.
    const auto missing = dir / "no-such-folder" / "drive.sqlite";
    try {
        SQLiteDB bad(missing);
        FAIL() << "opened a database in a missing folder";
    } catch (const SQLiteDB::DBError& e) {
        EXPECT_EQ(e.description(), "Can't open database at " + missing.string());
    }
}

// A database path that is a symbolic link is refused, whether it names another program's
// database or nothing yet: the other database is left exactly as it was, and nothing is created.
TEST_F(SQLiteDBTest, ASymbolicLinkIsNeverOpened) {
    const auto other = dir / "other.sqlite";
    {
        SQLiteDB foreign(other);
        // Leaving WAL mode puts the whole content into the main file, so comparing that one file's
        // bytes is enough. It also gives the test something to detect: switching the database back
        // to WAL would rewrite its header.
        foreign.exec("PRAGMA journal_mode=DELETE; CREATE TABLE theirs(x); INSERT INTO theirs VALUES (1);");
    }
    // Reads the raw file, because opening it through SQLite for the check could itself change what
    // is being compared.
    const auto readBytes = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = readBytes(other);
    struct Case {
        const char* what;
        std::filesystem::path target;
    };
    const std::vector<Case> cases = {{"a link to another database", other}, {"a dangling link", dir / "nowhere.sqlite"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto link = dir / "drive.sqlite";
        // Removing a link deletes the link and not its target, so the second round replaces the
        // first link while other.sqlite stays in place.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(c.target, link);
        try {
            SQLiteDB opened(link);
            // Reached when the link was followed. The mode change and the new table then leave
            // marks that the checks after the loop can find, even if opening alone had written
            // nothing.
            opened.exec("PRAGMA journal_mode=WAL; CREATE TABLE mine(y);");
            ADD_FAILURE() << "opened through the link";
        } catch (const SQLiteDB::DBError& e) {
            EXPECT_EQ(e.description(), "Can't open database at " + link.string());
        }
        // is_symlink looks at the link itself, so this fails if the open had replaced the link
        // with a new file.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.sqlite")) << "the dangling link's target was created";
    EXPECT_FALSE(std::filesystem::exists(dir / "other.sqlite-wal"));
    // Compared inside EXPECT_TRUE so that a failure prints the message and not two binary database
    // files.
    EXPECT_TRUE(readBytes(other) == before) << "the other database was changed";
}

// What stands at the database path and is no regular file is refused as a link is, without
// waiting on it and without handing it to SQLite. The opening runs in a child process watched
// for a bounded time, so a database open that waits fails the test instead of hanging it.
TEST_F(SQLiteDBTest, AFifoOrADeviceIsNeverOpened) {
    struct Case {
        const char* what;
        // The file type bits, used twice: combined with the permissions to make the node, and
        // compared with st_mode afterwards to see that the same kind of node still stands there.
        mode_t type;
    };
    const std::vector<Case> cases = {{"a FIFO", S_IFIFO}, {"a device (a copy of the null device)", S_IFCHR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "drive.sqlite";
        std::filesystem::remove(path);
        // On Linux, device 1,3 is the null device. The number matters for the device case alone; a
        // FIFO ignores it.
        if (::mknod(path.c_str(), c.type | 0600, c.type == S_IFCHR ? makedev(1, 3) : 0) != 0) {
            // Making a device node needs privileges that only CI promises.
            if (std::getenv("CI")) ADD_FAILURE() << "could not make the node: " << std::strerror(errno);
            // Without the node there is nothing to open, so the round ends here; outside CI that
            // counts as no failure.
            continue;
        }
        // Carries the child's outcome to the parent as text. Each side closes the end it does not
        // use; if the parent kept its write end open, it would never see the end of the stream.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(out[0]);
            std::string said;
            try {
                SQLiteDB opened(path);
                said = "opened";
            } catch (const SQLiteDB::DBError& e) {
                said = e.description();
            } catch (const std::exception& e) {
                // The prefix keeps another kind of exception from matching the expected text.
                // Catching it here also stops it from unwinding into the child's copy of the test
                // runner.
                said = std::string("failed otherwise: ") + e.what();
            }
            // The child leaves through _exit, which skips destructors and exit handlers, so dir is
            // destroyed in the parent alone and the runner's buffered output is not written twice.
            const auto written = ::write(out[1], said.data(), said.size());
            ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
        }
        ::close(out[1]);
        std::string said;
        bool waited = false;
        for (;;) {
            pollfd readable{out[0], POLLIN, 0};
            // Returns 1 when there is text to read or the child has closed its end. A timeout
            // gives 0 and an error gives -1, and both count as waiting. The 30 seconds start anew
            // for each read.
            if (::poll(&readable, 1, 30'000) != 1) {
                waited = true;
                break;
            }
            char buffer[512];
            const auto got = ::read(out[0], buffer, sizeof buffer);
            // Zero is the end of the stream, reached once the child has exited; a negative result
            // is a read error. Both end the loop with whatever has been collected.
            if (got <= 0) break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        // Must come before waitpid, which would otherwise block for as long as the stuck child
        // does.
        if (waited) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_FALSE(waited) << "opening the database waited on what stands at its path";
        EXPECT_EQ(said, "Can't open database at " + path.string());
        struct stat after {};
        // lstat does not follow links, so it describes the node at the path itself.
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, c.type) << "what stood there was replaced";
        EXPECT_FALSE(std::filesystem::exists(dir / "drive.sqlite-wal"));
    }
}

// Writes each case's values through bound parameters and reads them back in both forms: the plain
// readers turn NULL into an empty string or 0, while the OrNil readers keep it apart as nullopt.
TEST_F(SQLiteDBTest, ValuesBindAndColumnsReadBack) {
    struct Case {
        const char* what;
        Value name;
        Value size;
        Value ratio;
        std::string text;
        std::optional<std::string> textOrNil;
        std::int64_t integer;
        std::optional<std::int64_t> intOrNil;
    };
    // The UTF-8 case passes its length because a plain C string would end at the NUL: two bytes,
    // t, two bytes, NUL and z make 7.
    const Case cases[] = {
        {"plain values", Value("report.pdf"), Value(std::int64_t{42}), Value(0.5), "report.pdf", "report.pdf", 42, 42},
        {"absent optionals bind NULL", SQLiteDB::t(std::nullopt), SQLiteDB::i(std::nullopt), Value(), "", std::nullopt, 0,
         std::nullopt},
        {"present optionals", SQLiteDB::t(std::string("x")), SQLiteDB::i(std::int64_t{-7}), Value(nullptr), "x", "x", -7, -7},
        {"false binds 0", Value("b"), SQLiteDB::b(false), Value(), "b", "b", 0, 0},
        {"true binds 1", Value("b"), SQLiteDB::b(true), Value(), "b", "b", 1, 1},
        {"64-bit extremes", Value(""), Value(INT64_MIN), Value(), "", "", INT64_MIN, INT64_MIN},
        {"UTF-8 and embedded NUL", Value(std::string("\xC3\xA9t\xC3\xA9\0z", 7)), Value(INT64_MAX), Value(),
         std::string("\xC3\xA9t\xC3\xA9\0z", 7), std::string("\xC3\xA9t\xC3\xA9\0z", 7), INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round inserts id 1 again, so without emptying the table the second case would fail
        // on the duplicate key.
        db.run("DELETE FROM t");
        EXPECT_EQ(db.run("INSERT INTO t(id,name,size,ratio) VALUES(1,?,?,?)", {c.name, c.size, c.ratio}), 1);
        auto rows = db.query("SELECT name, size, ratio FROM t", {}, [](const Row& r) {
            return std::make_tuple(r.text(0), r.textOrNil(0), r.int64(1), r.int64OrNil(1), r.real(2));
        });
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(std::get<0>(rows[0]), c.text);
        EXPECT_EQ(std::get<1>(rows[0]), c.textOrNil);
        EXPECT_EQ(std::get<2>(rows[0]), c.integer);
        EXPECT_EQ(std::get<3>(rows[0]), c.intOrNil);
        // Checked when a real number was bound; a NULL ratio is left alone. Exact comparison works
        // because 0.5 has an exact binary form.
        if (c.ratio.kind() == Value::Kind::real) {
            EXPECT_EQ(std::get<4>(rows[0]), c.ratio.real());
        }
    }
}

TEST_F(SQLiteDBTest, QueriesAndStatements) {
    // Gives ids 1 to 5 the sizes 10 to 50, so a bound of 30 matches ids 3, 4 and 5, and a bound of
    // 1000 matches none.
    for (int n = 1; n <= 5; ++n) db.run("INSERT INTO t(id,name,size) VALUES(?,?,?)", {n, "n" + std::to_string(n), n * 10});

    EXPECT_TRUE(db.query("SELECT id FROM t WHERE size > ?", {1000}, [](const Row& r) { return r.int64(0); }).empty());
    EXPECT_EQ(db.query("SELECT id FROM t WHERE size >= ? ORDER BY id DESC", {30}, [](const Row& r) { return r.int64(0); }),
              (std::vector<std::int64_t>{5, 4, 3}));
    // run returns the number of rows changed: ids 1 and 2 here, and 0 below for an id that does
    // not exist.
    EXPECT_EQ(db.run("UPDATE t SET size = size + 1 WHERE id <= ?", {2}), 2);
    EXPECT_EQ(db.run("UPDATE t SET size = 0 WHERE id = ?", {99}), 0);
    EXPECT_NO_THROW(db.run("SELECT * FROM t")) << "a statement that returns a row succeeds";
    // Had the second DELETE run as well, the table would be empty and the count on the next line
    // would be 0 instead of 4.
    EXPECT_EQ(db.run("DELETE FROM t WHERE id = ?; DELETE FROM t", {1}), 1) << "only the first statement runs";
    EXPECT_EQ(count(), 4);
}

TEST_F(SQLiteDBTest, FailuresCarryTheMessageAndTheSql) {
    struct Case {
        const char* what;
        std::string sql;
        std::vector<Value> values;
        std::string messagePart;
    };
    const std::string dup = "INSERT INTO t(id) VALUES(?)";
    // Takes id 1, so the constraint case fails when the statement is stepped, after preparing and
    // binding have succeeded.
    db.run(dup, {1});
    const Case cases[] = {
        {"syntax", "SELEC nonsense", {}, "syntax error"},
        {"missing table", "SELECT * FROM nowhere WHERE id = ?", {1}, "no such table"},
        {"constraint on step", dup, {1}, "UNIQUE constraint failed"},
        {"too many values", "SELECT * FROM t WHERE id = ?", {1, 2}, "parameter"},
        {"too few values", "UPDATE t SET name = ? WHERE id = ?", {"x"}, "parameter"},
        {"no statement", "  -- only a comment", {}, "no SQL statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs each failing statement through run and then through query, since both must report
        // the same message followed by the SQL.
        for (int form = 0; form < 2; ++form) {
            try {
                if (form == 0) db.run(c.sql, c.values);
                else db.query(c.sql, c.values, [](const Row&) { return 0; });
                ADD_FAILURE() << "no error";
            } catch (const SQLiteDB::DBError& e) {
                const std::string text = e.description();
                EXPECT_NE(text.find(c.messagePart), std::string::npos) << text;
                const std::string suffix = " in: " + c.sql;
                ASSERT_GE(text.size(), suffix.size());
                EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
            }
        }
    }
    // exec reports SQLite's message alone.
    try {
        db.exec("CREATE TABLE t(x)");
        ADD_FAILURE() << "no error";
    } catch (const SQLiteDB::DBError& e) {
        EXPECT_EQ(e.description(), "table t already exists");
    }
    // The one row is the id 1 inserted at the start, so no failing statement left a row behind.
    EXPECT_EQ(count(), 1) << "the connection stays usable";
}

TEST_F(SQLiteDBTest, ReaderErrorIsRethrownUnchangedAndConnectionStaysUsable) {
    for (int n = 1; n <= 5; ++n) db.run("INSERT INTO t(id) VALUES(?)", {n});
    int calls = 0;
    EXPECT_THROW(db.query("SELECT id FROM t ORDER BY id", {},
                          [&](const Row& r) {
                              ++calls;
                              if (r.int64(0) == 3) throw std::out_of_range("third");
                              return r.int64(0);
                          }),
                 std::out_of_range);
    // Ids 1, 2 and 3 were read; the throw on the third ends the query, and rows 4 and 5 never
    // reach the reader.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(count(), 5);
    EXPECT_NO_THROW(db.transaction([&] { db.run("DELETE FROM t WHERE id = 1"); }));
}

TEST_F(SQLiteDBTest, ReusedStatementsNestAndStartFreshEachTime) {
    for (int n = 1; n <= 3; ++n) db.run("INSERT INTO t(id, name) VALUES(?, ?)", {n, "n" + std::to_string(n)});
    const std::string sql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
    // A row reader that runs the very same query again on the same connection.
    std::vector<std::int64_t> inner;
    const auto outer = db.query(sql, {2}, [&](const Row& r) {
        // For each outer row, the inner query starts from id 1 and finds 3 rows. Were both runs to
        // share one statement, the inner one would rebind and rewind the outer, which still has to
        // deliver ids 2 and 3.
        inner.push_back(static_cast<std::int64_t>(db.query(sql, {1}, [](const Row& x) { return x.int64(0); }).size()));
        return r.int64(0);
    });
    EXPECT_EQ(outer, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(inner, (std::vector<std::int64_t>{3, 3}));
    // A statement abandoned half-way (reader threw) comes back reset, with no binding left over.
    EXPECT_THROW(db.query(sql, {1}, [](const Row&) -> int { throw std::out_of_range("stop"); }), std::out_of_range);
    // The abandoned run had bound 1. Getting id 3 alone shows a fresh start with the new value,
    // and the next check shows that the 3 is not kept for a call that supplies no value.
    EXPECT_EQ(db.query(sql, {3}, [](const Row& r) { return r.int64(0); }), (std::vector<std::int64_t>{3}));
    EXPECT_THROW(db.query(sql, {}, [](const Row& r) { return r.int64(0); }), SQLiteDB::DBError) << "a missing value still fails";
    // A reused statement never holds a read open: another connection can checkpoint the whole log.
    SQLiteDB other{dir / "test.sqlite"};
    other.run("INSERT INTO t(id) VALUES(9)");
    EXPECT_EQ(db.query(sql, {9}, [](const Row& r) { return r.int64(0); }), (std::vector<std::int64_t>{9})) << "sees other's commit";
    // The first column of the result is the busy flag. Truncating the log needs every reader to be
    // off it, so a statement left unreset on db would make this 1.
    const auto checkpoint = other.query("PRAGMA wal_checkpoint(TRUNCATE)", {}, [](const Row& r) { return r.int64(0); });
    EXPECT_EQ(checkpoint.at(0), 0) << "not busy: no reader holds an old snapshot";
}

TEST_F(SQLiteDBTest, TransactionsCommitOrRollBackWhole) {
    // transaction passes on what its body returns, here the count of 2 taken before the commit.
    EXPECT_EQ(db.transaction([&] {
        db.run("INSERT INTO t(id) VALUES(1)");
        db.run("INSERT INTO t(id) VALUES(2)");
        return count();  // nested use on the same thread
    }),
              2);

    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t(id) VALUES(3)");
        db.run("INSERT INTO t(id) VALUES(4)");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(), 2) << "none of the failed body's statements stay";

    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t(id) VALUES(5)");
        // Id 1 was committed by the first transaction, so this insert fails and must take the
        // already inserted id 5 back with it.
        db.run("INSERT INTO t(id) VALUES(1)");  // constraint failure
    }),
                 SQLiteDB::DBError);
    EXPECT_EQ(count(), 2);

    // The inner error leaves the outer body too, so the outer transaction ends as failed. The one
    // that follows can open only because nothing was left begun.
    EXPECT_THROW(db.transaction([&] { db.transaction([] {}); }), SQLiteDB::DBError)
        << "a transaction cannot open inside another";
    EXPECT_NO_THROW(db.transaction([&] { db.run("INSERT INTO t(id) VALUES(6)"); }));
    EXPECT_EQ(count(), 3);
}

TEST_F(SQLiteDBTest, ThreadsShareOneConnectionWithoutLostUpdates) {
    db.exec("CREATE TABLE counter(v INTEGER); INSERT INTO counter VALUES(0);");
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    db.transaction([&] {
                        // Reading and writing are separate statements, so the transaction must
                        // keep other threads out between them. Otherwise two threads could both
                        // read 7 and both write 8, losing one step.
                        auto v = db.query("SELECT v FROM counter", {}, [](const Row& r) { return r.int64(0); }).at(0);
                        db.run("UPDATE counter SET v = ?", {v + 1});
                    });
                } catch (...) {
                    // An exception that escapes a thread's function ends the whole program, so
                    // failures are counted here and judged after the join.
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db.query("SELECT v FROM counter", {}, [](const Row& r) { return r.int64(0); }).at(0), kThreads * kEach);
}

// Two processes on one database file in WAL mode: each writes in transactions (a read-modify-write
// of a shared counter plus a row of its own) while reading. Neither may see "database is locked"
// inside the busy timeout, and no row or increment may be lost.
TEST(SQLiteDBProcesses, TwoProcessesWriteAndReadOneFile) {
    TempDir dir;
    const auto path = dir / "drive.sqlite";
    {
        // The scope closes this connection once the tables are committed, so the helper finds them
        // ready when it starts.
        SQLiteDB setup(path);
        setup.exec("CREATE TABLE rows(writer TEXT, n INTEGER); CREATE TABLE counter(v INTEGER); INSERT INTO counter VALUES(0);");
    }
    const auto helper = testsupport::helperProgram("store_db_peer");
    ASSERT_TRUE(std::filesystem::exists(helper)) << "build the store_db_peer helper first: " << helper;

    constexpr int kEach = 300;
    const std::string count = std::to_string(kEach);
    // argv holds pointers into these strings, so they must neither change nor go away before the
    // spawn. The list also has to end with a null pointer.
    std::vector<std::string> args = {helper.string(), path.string(), "peer", count};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    SQLiteDB db(path);
    std::string error;
    // Stops at the first error but still goes on to waitpid, so the helper is collected before the
    // test reports.
    for (int i = 0; i < kEach && error.empty(); ++i) {
        try {
            // In WAL mode, a transaction that reads first and writes later fails at once if
            // another process committed in between, and the busy timeout does not help. The body
            // therefore relies on the write lock being held before its SELECT.
            db.transaction([&] {
                auto v = db.query("SELECT v FROM counter", {}, [](const Row& r) { return r.int64(0); }).at(0);
                db.run("INSERT INTO rows VALUES(?, ?)", {"self", i});
                db.run("UPDATE counter SET v = ?", {v + 1});
            });
            db.query("SELECT COUNT(*) FROM rows", {}, [](const Row& r) { return r.int64(0); });
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    int status = 0;
    // The final counts are right only after the helper has finished, so this wait must come before
    // them.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process failed (see its output)";

    auto countOf = [&](const char* writer) {
        // Counts distinct numbers so that a repeated row cannot hide a lost one: with 5 stored
        // twice and 6 missing, a plain count would still be 300, but this gives 299.
        return db.query("SELECT COUNT(DISTINCT n) FROM rows WHERE writer = ?", {writer}, [](const Row& r) { return r.int64(0); }).at(0);
    };
    EXPECT_EQ(countOf("self"), kEach);
    EXPECT_EQ(countOf("peer"), kEach);
    EXPECT_EQ(db.query("SELECT v FROM counter", {}, [](const Row& r) { return r.int64(0); }).at(0), 2 * kEach);
}

}  // namespace
}  // namespace vt
