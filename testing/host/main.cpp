// vt-fileprovider: the system's side of the File Provider extension, for people. It starts the
// extension for the domain "main" on the data folder (VT_HOME or the usual place) and runs one
// request per command, printing what the extension answers.
//
//   vt-fileprovider item <identifier>      one command from the arguments
//   vt-fileprovider                        commands read line by line from standard input
//
// Identifiers are node ids; "root", "trash" and "working-set" name the containers.

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelFileProvider/FileProviderExtension.h"
#include "framework/store/VTPaths.h"
#include "testing/FileProviderHarness.h"

namespace {

using Command = std::function<int(vt::testing::SystemHarness&, const std::vector<std::string>&)>;

struct CommandInfo {
    std::string usage;
    std::size_t arguments;
    Command run;
};

int printItem(vt::testing::SystemHarness& harness, const std::vector<std::string>& args) {
    const auto result = harness.item(vt::testing::identifierFromText(args[0]));
    if (result.error) {
        std::cout << "error " << vt::testing::describeError(*result.error) << "\n";
        return 1;
    }
    std::cout << vt::testing::describeItem(*result.item);
    return 0;
}

// Later requests add their commands here.
const std::map<std::string, CommandInfo>& commands() {
    static const std::map<std::string, CommandInfo> table{
        {"item", {"item <identifier>", 1, printItem}},
    };
    return table;
}

void usage() {
    std::cerr << "usage: vt-fileprovider [command [arguments]]\ncommands:\n";
    for (const auto& [name, info] : commands()) std::cerr << "  " << info.usage << "\n";
}

int runCommand(vt::testing::SystemHarness& harness, const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    const auto found = commands().find(words[0]);
    if (found == commands().end() || words.size() - 1 != found->second.arguments) {
        usage();
        return 2;
    }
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
    vt::testing::ManagerInstallation installed(manager);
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
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string w; words >> w;) parts.push_back(w);
            status = runCommand(harness, parts);
        }
    }
    for (const auto& v : harness.violations()) {
        std::cerr << "broken promise: " << v << "\n";
        status = 3;
    }
    return status;
}
