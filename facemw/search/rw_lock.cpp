// Reader/writer lock with writer preference.
#include "rw_lock.h"

namespace ivaSearch {

// A few counts and a flag decide who may enter, and the mutex guards just their changes, not the
// whole read or write.
void RWLock::lock_read()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_waiting_readers++;
    m_read_cond.wait(guard, [this] { return m_writers == 0; });
    m_waiting_readers--;
    m_readers++;
}

void RWLock::release_read()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_readers--;
    // The last reader out is the one that can let a writer in.
    if (m_readers == 0 && m_writers != 0)
        m_write_cond.notify_one();
}

void RWLock::lock_write()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    // Counted before the wait, so readers arriving from now on block; m_writing tells the holder
    // from the queue.
    m_writers++;
    m_write_cond.wait(guard, [this] { return m_readers == 0 && !m_writing; });
    m_writing = true;
}

void RWLock::release_write()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writers--;
    m_writing = false;
    if (m_writers == 0)
        m_read_cond.notify_all();
    else
        m_write_cond.notify_one();
}

RWLock::State RWLock::state()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return {m_readers, m_writers, m_waiting_readers, m_writing};
}

} // namespace ivaSearch
