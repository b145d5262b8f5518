// The worker of a plug-in instance: one thread that runs nullary tasks one at a time, first
// in, first out.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

class TaskPool : private boost::noncopyable {
 public:
  typedef boost::function<void()> Task;

  // Starts the worker thread, which waits for tasks. Throws std::system_error when the
  // thread cannot be started.
  TaskPool();
  // Waits until the queue is empty and the worker idle, then ends the worker and joins it.
  ~TaskPool();

  // Appends a copy of `task` and returns at once, without waiting for any task.
  void schedule(const Task& task);
  // Blocks until the queue is empty and no task is running; returns at once when idle.
  void wait();

 private:
  void run();

  // Guards m_tasks, m_active and m_stop; never held while a task runs.
  std::mutex m_mutex;
  std::condition_variable m_taskArrived;
  // Signalled whenever the worker becomes idle or ends.
  std::condition_variable m_idleOrEnded;
  std::deque<Task> m_tasks;
  unsigned m_active = 0;
  bool m_stop = false;
  std::thread m_worker;
};
