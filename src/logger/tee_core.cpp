/*
 * Fans each logger entry out to several cores. An entry goes to every core enabled for its level,
 * the tee counts as enabled when any inner core is, and Sync syncs every core.
 */
#include "logger/core.h"

namespace ostrel::logger {
namespace {

class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const override {
    for (const auto& core : cores_) {
      if (core->Enabled(level)) return true;
    }
    return false;
  }

  void Write(const Entry& entry) override {
    for (const auto& core : cores_) {
      if (core->Enabled(entry.level)) core->Write(entry);
    }
  }

  Status Sync() override {
    Status result = Ok();
    for (const auto& core : cores_) {
      Status status = core->Sync();
      // Every core is synced even after a failure, but only the first failing status is returned.
      if (!status && result) result = std::move(status);
    }
    return result;
  }

 private:
  const std::vector<std::shared_ptr<Core>> cores_;
};

}  // namespace

std::shared_ptr<Core> NewTeeCore(std::vector<std::shared_ptr<Core>> cores) {
  return std::make_shared<TeeCore>(std::move(cores));
}

}  // namespace ostrel::logger
