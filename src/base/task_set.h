#pragma once

// TaskSet: short-lived tasks, each on a thread of its own, that their owner
// must not outlive. Threads of tasks that have ended are joined as new ones
// start, so the set holds only what still runs; JoinAll joins the rest.
//
// A task may hold the last reference to the set's owner, so the owner's
// destructor (and with it JoinAll) can run on a task's own thread. JoinAll
// then leaves that one thread to finish by itself: it touches nothing but
// the set, which it keeps alive through its own reference.
//
// Thread-safe. Create through Create(): every thread shares the set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
  struct Passkey {};

 public:
  explicit TaskSet(Passkey) {}
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  static std::shared_ptr<TaskSet> Create();

  // Runs `task` on a new thread.
  void Spawn(std::function<void()> task);
  // Waits until every task has ended, those started meanwhile included.
  void JoinAll();

 private:
  void finished(std::uint64_t id);
  // Takes the threads of ended tasks out of the set; expects mu_ held.
  std::vector<std::thread> takeFinishedLocked();

  std::mutex mu_;
  std::map<std::uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<std::uint64_t> finished_;           // guarded by mu_
  std::uint64_t nextId_ = 1;                      // guarded by mu_
};

}  // namespace ostrel
