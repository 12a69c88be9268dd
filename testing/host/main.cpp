// vt-fileprovider: the system's side of the File Provider extension, for people. It starts the
// extension for the domain "main" on the data folder (VT_HOME or the usual place) and runs one
// request per command, printing what the extension answers.
//
//   vt-fileprovider item <identifier>      one command from the arguments
//   vt-fileprovider                        commands read line by line from standard input
//
// Identifiers are node ids; "root", "trash" and "working-set" name the containers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/store/VTPaths.h"
#include "platform/fileprovider/Pasteboard.h"
#include "testing/FileProviderHarness.h"
#include "testing/host/ReadCommands.h"

namespace {

using Command = std::function<int(vt::testing::SystemHarness&, const std::vector<std::string>&)>;

// arguments doesn't count the command word itself, and runCommand demands exactly that many. The
// run functions rely on this when they index into their arguments.
struct CommandInfo {
    std::string usage;
    std::size_t arguments;
    Command run;
};

// An answer with an item: the item's properties, or the error.
template <typename Result>
int printChange(const Result& result) {
    // The error is tested first because the item is read only from an answer without one.
    if (result.error) {
        std::cout << "error " << vt::testing::describeError(*result.error) << "\n";
        return 1;
    }
    std::cout << vt::testing::describeItem(*result.item);
    return 0;
}

int printItem(vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
    return printChange(harness.item(vt::testing::identifierFromText(args[0])));
}

// For requests whose answer has no item to show, such as deletions and actions.
int printPlain(const vt::testing::SystemHarness::PlainResult& result) {
    if (result.error) {
        std::cout << "error " << vt::testing::describeError(*result.error) << "\n";
        return 1;
    }
    std::cout << "done\n";
    return 0;
}

// A template as the file browser makes it for a new item in the parent.
std::shared_ptr<vt::fp::TemplateItem> newTemplate(const std::string& parent, const std::string& name,
                                                  std::optional<vt::fp::UTType> type) {
    auto made = std::make_shared<vt::fp::TemplateItem>(vt::fp::ItemIdentifier("new"),
                                                       vt::testing::identifierFromText(parent), name);
    made->type = std::move(type);
    return made;
}

// No contents are passed and only the filename is listed as a field, so the type alone makes this
// a folder.
int makeFolder(vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
    return printChange(harness
                           .startCreateItem(newTemplate(args[0], args[1], vt::fp::UTType::folder()),
                                            vt::fp::ItemFields::filename, std::nullopt)
                           .wait());
}

int createFile(vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
    // The new item is named after the last component of the local path: /tmp/notes.txt becomes
    // notes.txt in the parent. The contents field must be listed along with the path, as it
    // announces that there are bytes to take.
    const std::filesystem::path file(args[1]);
    return printChange(harness
                           .startCreateItem(newTemplate(args[0], file.filename().string(), vt::fp::UTType::data()),
                                            vt::fp::ItemFields::filename | vt::fp::ItemFields::contents, file)
                           .wait());
}

// Differs from createFile in leaving out both the contents field and the path, and from makeFolder
// only in the type.
int createEmpty(vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
    return printChange(harness
                           .startCreateItem(newTemplate(args[0], args[1], vt::fp::UTType::data()),
                                            vt::fp::ItemFields::filename, std::nullopt)
                           .wait());
}

// The version the system holds of an item: the one it last saw.
vt::fp::ItemVersion currentVersion(vt::testing::SystemHarness& harness, const vt::fp::ItemIdentifier& identifier) {
    // If the item can't be found, an empty version is used, so the deletion is still requested and
    // the extension's own answer is what gets printed.
    const auto found = harness.item(identifier);
    return found.item ? found.item->itemVersion() : vt::fp::ItemVersion{};
}

// Serves both delete and delete-all. The recursive option is only passed on; what happens to a
// folder that isn't empty is up to the extension.
int deleteItem(vt::testing::SystemHarness& harness, const std::vector<std::string>& args, bool recursive) {
    const auto identifier = vt::testing::identifierFromText(args[0]);
    return printPlain(harness
                          .startDeleteItem(identifier, currentVersion(harness, identifier),
                                           recursive ? vt::fp::DeleteItemOptions::recursive
                                                     : vt::fp::DeleteItemOptions::none)
                          .wait());
}

// Makes a command that runs the named action on all its arguments. The view is stored in the
// command, which lives in a static table and runs long after this returns, so it must refer to
// text that lasts as long as the program, such as a constant.
Command action(std::string_view identifier) {
    return [identifier](vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
        std::vector<vt::fp::ItemIdentifier> items;
        for (const auto& a : args) items.push_back(vt::testing::identifierFromText(a));
        // The status is kept and not returned at once, so that the pasteboard line can follow the
        // "done" or error line.
        const int status = printPlain(harness.startPerformAction(std::string(identifier), items).wait());
        // The pasteboard is written on the main queue once the action is done.
        vt::fp::mainQueue().waitUntilIdle();
        if (const auto copied = vt::fp::Pasteboard::general().string(vt::fp::Pasteboard::stringType)) {
            std::cout << "pasteboard " << *copied << "\n";
        }
        return status;
    };
}

// The item as the system holds it, with the changes a person asked for.
struct Change {
    // An empty member means "leave as it is". The defaults let the command table set one change
    // and leave out those after it.
    std::optional<std::string> parent = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::filesystem::path> contents = std::nullopt;
    std::optional<std::int64_t> modifiedMs = std::nullopt;
};

// Asks for the item first and builds a complete template from it, with the requested changes laid
// over the held values. The field set then tells the extension which of those values are changes;
// the rest only describe the item.
int modify(vt::testing::SystemHarness& harness, const std::string& identifierText, const Change& change) {
    const auto identifier = vt::testing::identifierFromText(identifierText);
    const auto held = harness.item(identifier);
    // Printed here and not through printChange, which would also print the item on success, before
    // the change was made.
    if (held.error) {
        std::cout << "error " << vt::testing::describeError(*held.error) << "\n";
        return 1;
    }
    auto changed = std::make_shared<vt::fp::TemplateItem>(
        identifier, change.parent ? vt::testing::identifierFromText(*change.parent) : held.item->parentItemIdentifier(),
        change.name.value_or(held.item->filename()));
    changed->type = held.item->contentType();
    changed->modified = held.item->contentModificationDate();
    auto fields = vt::fp::ItemFields::none;
    // A field is listed because it was given, not because it differs: renaming an item to its
    // present name still sends a filename change.
    if (change.parent) fields |= vt::fp::ItemFields::parentItemIdentifier;
    if (change.name) fields |= vt::fp::ItemFields::filename;
    if (change.contents) fields |= vt::fp::ItemFields::contents;
    if (change.modifiedMs) {
        fields |= vt::fp::ItemFields::contentModificationDate;
        // Milliseconds since 1970, so 1500 means one and a half seconds into that year.
        changed->modified = vt::fp::Date(std::chrono::milliseconds(*change.modifiedMs));
    }
    // The version goes along so that the extension can tell which state of the item the change was
    // based on.
    return printChange(harness.startModifyItem(changed, held.item->itemVersion(), fields, change.contents).wait());
}

// Built on first use and kept for the life of the program. The number in each entry must cover the
// highest index its function reads: rename uses a[0] and a[1], so it says 2. Being a map, it lists
// the commands in usage by name and not in the order written here.
const std::map<std::string, CommandInfo>& commands() {
    static const std::map<std::string, CommandInfo> table{
        {"item", {"item <identifier>", 1, printItem}},
        {"list", {"list <container>               (every page)", 1, vt::host::listContainer}},
        {"changes", {"changes <anchor>", 1, vt::host::changesSince}},
        {"anchor", {"anchor", 0, vt::host::currentAnchor}},
        {"fetch", {"fetch <identifier>", 1, vt::host::fetchFile}},
        {"fetch-range", {"fetch-range <identifier> <offset> <length>", 3, vt::host::fetchRange}},
        {"mkdir", {"mkdir <parent> <name>", 2, makeFolder}},
        {"create", {"create <parent> <local file>", 2, createFile}},
        {"touch", {"touch <parent> <name>          (an empty file)", 2, createEmpty}},
        {"delete",
         {"delete <identifier>", 1, [](auto& h, const auto& a) { return deleteItem(h, a, false); }}},
        {"delete-all",
         {"delete-all <identifier>         (a folder with its contents)", 1,
          [](auto& h, const auto& a) { return deleteItem(h, a, true); }}},
        {"keep", {"keep <identifier>", 1, action(vt::VTActions::keep)}},
        {"unkeep", {"unkeep <identifier>", 1, action(vt::VTActions::unkeep)}},
        {"share", {"share <identifier>", 1, action(vt::VTActions::share)}},
        {"unshare", {"unshare <identifier>", 1, action(vt::VTActions::unshare)}},
        {"request", {"request <folder identifier>", 1, action(vt::VTActions::request)}},
        {"rename",
         {"rename <identifier> <new name>", 2,
          [](auto& h, const auto& a) { return modify(h, a[0], Change{.parent = std::nullopt, .name = a[1]}); }}},
        {"move",
         {"move <identifier> <new parent>    (\"trash\" trashes, out of the trash restores)", 2,
          [](auto& h, const auto& a) { return modify(h, a[0], Change{.parent = a[1], .name = std::nullopt}); }}},
        {"write",
         {"write <identifier> <local file>   (new contents)", 2,
          [](auto& h, const auto& a) { return modify(h, a[0], Change{.parent = std::nullopt, .name = std::nullopt, .contents = std::filesystem::path(a[1])}); }}},
        {"date",
         {"date <identifier> <milliseconds since 1970>", 2,
          [](auto& h, const auto& a) { return modify(h, a[0], Change{.parent = std::nullopt, .name = std::nullopt, .contents = std::nullopt, .modifiedMs = std::stoll(a[1])}); }}},
    };
    return table;
}

// Goes to standard error, so a script reading the answers from standard output doesn't get the
// help text mixed in.
void usage() {
    std::cerr << "usage: vt-fileprovider [command [arguments]]\ncommands:\n";
    for (const auto& [name, info] : commands()) std::cerr << "  " << info.usage << "\n";
}

// Returns 0 or 1 from the command itself, 1 for an exception and 2 for an unknown command or a
// wrong number of arguments.
int runCommand(vt::testing::SystemHarness& harness, const std::vector<std::string>& words) {
    // A blank input line is no error. Handling it first also keeps words[0] valid and words.size()
    // - 1 from wrapping around.
    if (words.empty()) return 0;
    const auto found = commands().find(words[0]);
    if (found == commands().end() || words.size() - 1 != found->second.arguments) {
        usage();
        return 2;
    }
    // Catches, for instance, what std::stoll throws for a bad number in date or fetch-range. When
    // commands come from standard input, one such line is reported and the next one still runs.
    try {
        return found->second.run(harness, std::vector<std::string>(words.begin() + 1, words.end()));
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        usage();
        return 0;
    }
    auto manager = std::make_shared<vt::testing::RecordingManager>(vt::VTProvider::defaultTemporaryDirectory());
    // Installed before the extension is made and, being declared earlier, taken down after it, so
    // the manager is in place for the extension's whole life.
    vt::testing::ManagerInstallation installed(manager);
    // A pointer, so that the extension can be constructed inside the try block and still outlive
    // it. The harness below works on a reference to it and, declared later, is destroyed first.
    std::unique_ptr<vt::FileProviderExtension> extension;
    try {
        extension = std::make_unique<vt::FileProviderExtension>(
            vt::fp::Domain{std::string(vt::VTPaths::domainIdentifier), std::string(vt::VTPaths::domainDisplayName)});
    } catch (const vt::ExtensionStartupError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    vt::testing::SystemHarness harness(*extension);
    int status = 0;
    if (!args.empty()) {
        status = runCommand(harness, args);
    } else {
        std::string line;
        // One extension and one harness serve all lines up to the end of input, so a later command
        // sees the effects of earlier ones.
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::vector<std::string> parts;
            // Splits at white space and gives quotes no meaning. "mkdir root My Files" has three
            // arguments where two are wanted, so it prints the usage; names with spaces have to be
            // passed on the command line.
            for (std::string w; words >> w;) parts.push_back(w);
            // Each line overwrites the status, so the program's result is that of the last line,
            // even when an earlier one failed.
            status = runCommand(harness, parts);
        }
    }
    // Looked at once all commands are done. A single broken promise makes the exit status 3,
    // whatever the commands returned.
    for (const auto& v : harness.violations()) {
        std::cerr << "broken promise: " << v << "\n";
        status = 3;
    }
    return status;
}
