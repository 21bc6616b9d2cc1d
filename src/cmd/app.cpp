/*
 * Registers three options, whose defaults land in Options at registration, and parses the
 * arguments. It then acts in a fixed order: help, version, config generation, and finally loading
 * and handing the shared configuration manager to the node runner. Positional arguments left after
 * the options are ignored.
 */
#include "cmd/app.h"

#include <iostream>

#include "cmd/flags.h"
#include "cmd/node_run.h"

namespace ostrel::cmd {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string configPath;
  bool version = false;
  bool initConfig = false;
};

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const NodeRunner& runNode) {
  Options options;
  FlagSet flags{std::string(kProgramName)};
  flags.String("config", &options.configPath, "config.yaml", "Path to configuration file");
  flags.Bool("version", &options.version, false, "Show version information");
  flags.Bool("init-config", &options.initConfig, false,
             "Generate default configuration file and exit");

  auto parsed = flags.Parse(args);
  if (!parsed) {
    err << parsed.error().message() << "\n" << flags.Usage();
    return kExitUsage;
  }
  // Help goes to the error stream but still exits with success.
  if (*parsed == FlagSet::Outcome::kHelp) {
    err << flags.Usage();
    return kExitOK;
  }

  // Checked before any configuration is touched, so the version prints even without a readable
  // config file.
  if (options.version) {
    out << fmt::format("{} version {}\n", kProgramName, kVersion);
    return kExitOK;
  }

  auto manager = std::make_shared<config::Manager>();
  // Load writes a default file first when nothing exists at the path; an
  // existing file is kept as it is.
  auto loaded = manager->Load(options.configPath);
  // Load has already run, so generating a config is judged by its result alone.
  if (options.initConfig) {
    if (!loaded) {
      err << fmt::format("Failed to generate config file {}: {}\n", options.configPath,
                         loaded.error());
      return kExitFailure;
    }
    out << fmt::format("Default configuration file generated: {}\n", options.configPath);
    return kExitOK;
  }
  if (!loaded) {
    err << fmt::format("Failed to load config file {}: {}\n", options.configPath, loaded.error());
    return kExitFailure;
  }
  // Ownership of the manager passes to the runner, whose return value becomes the exit status.
  return runNode(std::move(manager), options.configPath);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to drop the program name, as the other overload expects.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return Main(args, std::cout, std::cerr, RunNode);
}

}  // namespace ostrel::cmd
