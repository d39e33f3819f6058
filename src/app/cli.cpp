#include "app/cli.h"

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/app.h"
#include "logger/logger.h"

namespace kestrune::app {
namespace {

constexpr std::string_view kName = "kestrune";
constexpr std::string_view kUsage = "Zomvel流程webhook服务";
constexpr std::string_view kConfHelp = "配置文件(.json,.yaml,.toml)";
constexpr std::string_view kMsgRequiredFlag = "Required flag \"{}\" not set";

void buildCommandLine(CLI::App& cli,
                      std::string& conf,
                      std::vector<std::string>& ignored,
                      CLI::App*& help_cmd) {
    cli.name(std::string(kName));
    cli.description(fmt::format("{} - {}\nVersion: {}", kName, kUsage, VERSION));
    cli.set_help_flag("-h,--help", "show help");
    cli.set_version_flag("-v,--version", fmt::format("{} version {}", kName, VERSION),
                         "print the version");
    // Required, but checked after parsing so that the help command works without it.
    cli.add_option("-c,--conf", conf, std::string(kConfHelp))->option_text("TEXT REQUIRED");
    help_cmd = cli.add_subcommand("help", "Shows a list of commands or help for one command");
    help_cmd->alias("h");
    help_cmd->allow_extras();
    // Positional arguments are accepted and ignored; unknown options are still refused.
    cli.add_option("args", ignored)->group("");
}

// The main page, also when the help command was the one parsed.
std::string usagePage(CLI::App& cli) {
    return cli.get_formatter()->make_help(&cli, cli.get_name(), CLI::AppFormatMode::Normal);
}

}  // namespace

int Main(int argc, const char* const* argv) {
    logger::SetVersion(VERSION);
    const logger::Context ctx = logger::NewTagContext(logger::Context{}, "__main__");

    CLI::App cli;
    std::string conf;
    std::vector<std::string> ignored;
    CLI::App* help_cmd = nullptr;
    buildCommandLine(cli, conf, ignored, help_cmd);

    std::string error;
    try {
        cli.parse(argc, argv);
        // Only a first positional argument names the help command.
        if (help_cmd->parsed() && ignored.empty()) {
            std::cout << usagePage(cli);
            return 0;
        }
        if (cli.get_option("--conf")->count() == 0) {
            std::cout << usagePage(cli);
            error = fmt::format(kMsgRequiredFlag, "conf");
        }
    } catch (const CLI::Success& e) {
        // --help or --version.
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cout << usagePage(cli);
        error = e.what();
    }

    if (error.empty()) {
        auto run = Run(ctx, {SetConfigFile(conf), SetVersion(VERSION)});
        if (run) {
            return 0;
        }
        error = run.error().Text();
    }
    // A refused command line or a failed start-up must not look like success to a supervisor.
    logger::WithContext(ctx).Error(error);
    return 1;
}

}  // namespace kestrune::app
