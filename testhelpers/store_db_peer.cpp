// A second process for the shared-database tests: opens the database named on the command line
// and runs the given number of write transactions (a read-modify-write of the shared counter and
// a row of its own), reading between them. Exits 0 when every statement succeeded.
#include <cstdio>
#include <exception>
#include <string>

#include "framework/store/SQLiteDB.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: store_db_peer <database> <writer> <count>\n");
        return 2;
    }
    using vt::SQLiteDB;
    try {
        SQLiteDB db(argv[1]);
        const std::string writer = argv[2];
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            db.transaction([&] {
                auto v = db.query("SELECT v FROM counter", {}, [](const SQLiteDB::Row& r) { return r.int64(0); }).at(0);
                db.run("INSERT INTO rows VALUES(?, ?)", {writer, i});
                db.run("UPDATE counter SET v = ?", {v + 1});
            });
            db.query("SELECT COUNT(*) FROM rows", {}, [](const SQLiteDB::Row& r) { return r.int64(0); });
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store_db_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
