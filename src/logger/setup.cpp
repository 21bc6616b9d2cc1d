#include "logger/setup.h"

#include <mutex>
#include <vector>

#include "logger/outputs.h"
#include "logger/registry.h"

namespace ostrel::logger {
namespace {

// Serialises Init with the default Init of a first NewLogger.
std::mutex& initMutex() {
  static std::mutex mu;
  return mu;
}

Status initLocked(Config cfg) {
  applyPeerIdDefaults(cfg);

  auto parsed = ParseLevel(cfg.level);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "invalid log level"));
  auto level = std::make_shared<AtomicLevel>(*parsed);

  const auto encoder = EncoderFor(cfg);
  std::vector<std::shared_ptr<Core>> cores;
  for (const std::string& output : cfg.outputs) {
    auto core = NewOutputCore(output, cfg, level, encoder);
    if (!core) return Fail(std::move(core.error()));
    cores.push_back(*std::move(core));
  }
  if (cores.empty()) return Failf("no valid output specified");

  // A shipping client left from an earlier Init stops here, before a new one
  // could start. Shipping to a log server is not built yet: with loki.enabled
  // set, entries still go to the outputs above.
  RunStopHook();

  auto root = std::make_shared<Root>();
  root->core = cores.size() == 1 ? std::move(cores.front()) : NewTeeCore(std::move(cores));
  root->level = std::move(level);
  ExchangeRoot(std::move(root));
  StoreConfig(std::make_shared<const Config>(std::move(cfg)));
  return Ok();
}

}  // namespace

Status Init(const Config* cfg) {
  const std::lock_guard lock(initMutex());
  return initLocked(cfg != nullptr ? *cfg : DefaultConfig());
}

Status InitFromLogConfig(const config::LogConfig* section) {
  if (section == nullptr) return Init(nullptr);
  Config cfg{
      .level = section->level,
      .format = section->format,
      .outputs = section->outputs,
      .filePath = section->filePath,
      .maxSize = section->maxSize,
      .maxBackups = section->maxBackups,
      .maxAge = section->maxAge,
      .compress = section->compress,
      .color = section->color,
      .abbreviatePeerId = section->abbreviatePeerId,
      .peerIdPrefixLength = section->peerIdPrefixLength,
      .peerIdSuffixLength = section->peerIdSuffixLength,
      .loki = section->loki,
  };
  applyPeerIdDefaults(cfg);
  return Init(&cfg);
}

Logger NewLogger(std::string_view module) {
  auto root = CurrentRoot();
  if (!root) {
    const std::lock_guard lock(initMutex());
    root = CurrentRoot();
    if (!root) {
      // Standard output always opens, so the defaults cannot fail.
      (void)initLocked(DefaultConfig());
      root = CurrentRoot();
    }
  }
  return Logger(std::string(simplifyModuleName(module)), std::move(root));
}

std::string_view simplifyModuleName(std::string_view module) {
  if (module == "connection") return "conn";
  if (module == "controller") return "ctrl";
  if (module == "configuration") return "cfg";
  if (module == "provider") return "prov";
  return module;
}

Status Sync() {
  Status result = Ok();
  if (const auto root = CurrentRoot()) result = root->core->Sync();
  RunStopHook();
  return result;
}

}  // namespace ostrel::logger
