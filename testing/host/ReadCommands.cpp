/*
 * Sends one read request per command through the harness and prints the answer on standard output
 * as lines that begin with a word such as "item", "file" or "error". Each command returns 0, or 1
 * when the answer carries an error. Arguments are taken by position without a count check, so the
 * caller must pass the right number, as the command table in main.cpp ensures. Numbers that don't
 * parse throw out of the command and are left to the caller.
 */
#include "testing/host/ReadCommands.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

namespace vt::host {
namespace {

// Returns the failing status, so a command can print the error and leave in one statement.
int printError(const fp::Error& error) {
    std::cout << "error " << testing::describeError(error) << "\n";
    return 1;
}

void printEntry(const char* what, const fp::Item& item) {
    std::cout << what << " " << item.itemIdentifier().rawValue() << "\t" << item.filename() << "\tin "
              << item.parentItemIdentifier().rawValue() << "\n";
}

}  // namespace

int listContainer(testing::SystemHarness& harness, const std::vector<std::string>& args) {
    const auto listing = harness.list(testing::identifierFromText(args[0]));
    int n = 0;
    // Pages come before the error check, so those delivered before a failure are still shown,
    // followed by the error and without the closing "end".
    for (const auto& page : listing.pages) {
        std::cout << "page " << ++n << ": " << page.items.size() << " items\n";
        for (const auto& item : page.items) printEntry("item", *item);
        if (page.nextPage) std::cout << "next " << page.nextPage->bytes << "\n";
    }
    if (listing.error) return printError(*listing.error);
    std::cout << "end\n";
    return 0;
}

int changesSince(testing::SystemHarness& harness, const std::vector<std::string>& args) {
    const auto batch = harness.changes(fp::ItemIdentifier::workingSet(), fp::SyncAnchor{args[0]});
    if (batch.error) return printError(*batch.error);
    for (const auto& item : batch.updated) printEntry("updated", *item);
    for (const auto& id : batch.deleted) std::cout << "deleted " << id.rawValue() << "\n";
    // The printed text is what the changes command takes as its argument, to continue from here.
    std::cout << "anchor " << (batch.anchor ? batch.anchor->bytes : std::string()) << "\n";
    return 0;
}

int currentAnchor(testing::SystemHarness& harness, const std::vector<std::string>&) {
    const auto anchor = harness.currentAnchor(fp::ItemIdentifier::workingSet());
    std::cout << "anchor " << (anchor ? anchor->bytes : std::string()) << "\n";
    return 0;
}

int fetchFile(testing::SystemHarness& harness, const std::vector<std::string>& args) {
    const auto result = harness.fetchContents(testing::identifierFromText(args[0]));
    if (result.error) return printError(*result.error);
    std::error_code ignored;
    // With an error code, file_size doesn't throw, so a failed lookup doesn't end the command.
    std::cout << "file " << result.url->string() << "\nsize " << std::filesystem::file_size(*result.url, ignored)
              << "\n";
    return 0;
}

int fetchRange(testing::SystemHarness& harness, const std::vector<std::string>& args) {
    const fp::ByteRange asked(std::stoll(args[1]), std::stoll(args[2]));
    const auto result = harness.startFetchPartialContents(testing::identifierFromText(args[0]), asked, 1).wait();
    if (result.error) return printError(*result.error);
    // Prints the range that was answered, which can be wider than the one asked for.
    std::cout << "file " << result.url->string() << "\nrange " << result.range.location() << " "
              << result.range.length() << "\n";
    return 0;
}

}  // namespace vt::host
