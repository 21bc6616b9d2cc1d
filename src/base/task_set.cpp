#include "base/task_set.h"

#include <utility>

namespace ostrel {

namespace {

// Joins `thread`, or leaves it running when it is the caller's own.
void joinUnlessSelf(std::thread& thread) {
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

std::shared_ptr<TaskSet> TaskSet::Create() {
  return std::make_shared<TaskSet>(Passkey{});
}

TaskSet::~TaskSet() {
  JoinAll();
}

void TaskSet::Spawn(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = takeFinishedLocked();
    const std::uint64_t id = nextId_++;
    threads_.emplace(id,
                     std::thread([set = shared_from_this(), id, task = std::move(task)]() mutable {
                       task();
                       // Dropping what the task captured may destroy the set's
                       // owner; the set itself stays alive through `set`.
                       task = nullptr;
                       set->finished(id);
                     }));
  }
  for (std::thread& thread : ended)
    joinUnlessSelf(thread);
}

void TaskSet::JoinAll() {
  for (;;) {
    std::map<std::uint64_t, std::thread> running;
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
      finished_.clear();
    }
    if (running.empty()) return;
    for (auto& [id, thread] : running)
      joinUnlessSelf(thread);
  }
}

void TaskSet::finished(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // JoinAll may have taken the thread already.
  if (threads_.contains(id)) finished_.push_back(id);
}

std::vector<std::thread> TaskSet::takeFinishedLocked() {
  std::vector<std::thread> ended;
  ended.reserve(finished_.size());
  for (std::uint64_t id : finished_) {
    auto node = threads_.extract(id);
    if (!node.empty()) ended.push_back(std::move(node.mapped()));
  }
  finished_.clear();
  return ended;
}

}  // namespace ostrel
