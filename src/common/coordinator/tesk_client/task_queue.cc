/*
 * Queues tasks as raw pointers: ownership enters at Push and leaves at Pop, and tasks still queued
 * at destruction are deleted unrun.
 */
#include "common/coordinator/tesk_client/task_queue.h"

namespace plimb::tesk::common::coordinator::teskclient {

TaskQueue::TaskQueue() : queue_(kCapacity) {}

TaskQueue::~TaskQueue() { Clear(); }

bool TaskQueue::Push(std::unique_ptr<Task>* task) {
  if (!queue_.bounded_push(task->get())) return false;
  // Released only after a successful push, so on a full queue the caller keeps the task and can
  // retry.
  task->release();
  return true;
}

std::unique_ptr<Task> TaskQueue::Pop() {
  Task* task = nullptr;
  if (!queue_.pop(task)) return nullptr;
  return std::unique_ptr<Task>(task);
}

int32_t TaskQueue::RunTasks(int32_t n) {
  int32_t ran = 0;
  while (ran < n) {
    std::unique_ptr<Task> task = Pop();
    if (!task) break;
    task->fn();
    ++ran;
  }
  return ran;
}

size_t TaskQueue::Clear() {
  size_t cleared = 0;
  while (Pop()) ++cleared;
  return cleared;
}

}  // namespace plimb::tesk::common::coordinator::teskclient
