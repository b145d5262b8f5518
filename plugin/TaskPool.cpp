#include "TaskPool.h"

TaskPool::TaskPool() : m_worker([this] { run(); }) {}

TaskPool::~TaskPool() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idleOrEnded.wait(lock, [this] { return m_tasks.empty() && m_active == 0; });
    m_stop = true;
  }
  m_taskArrived.notify_all();
  m_worker.join();
}

void TaskPool::schedule(const Task& task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(task);
  }
  m_taskArrived.notify_one();
}

void TaskPool::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idleOrEnded.wait(lock, [this] { return m_tasks.empty() && m_active == 0; });
}

void TaskPool::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_taskArrived.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
    if (m_tasks.empty()) break;
    Task task;
    task.swap(m_tasks.front());
    m_tasks.pop_front();
    ++m_active;
    lock.unlock();
    task();
    // What the task holds (page callbacks, copies of arguments) is released here, on the
    // worker, before the pool counts as idle.
    task.clear();
    lock.lock();
    --m_active;
    m_idleOrEnded.notify_all();
  }
  m_idleOrEnded.notify_all();
}
