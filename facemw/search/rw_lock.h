// Reader/writer lock that prefers writers: once a writer waits, new readers
// wait behind it, and a releasing writer hands over to the next writer
// before any reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#define IVA_SEARCH_HIDDEN __attribute__((visibility("hidden")))

namespace ivaSearch {

class IVA_SEARCH_HIDDEN RWLock {
public:
    void lock_read();
    void release_read();
    void lock_write();
    void release_write();

    // Counts for diagnostics and tests: readers holding, writers waiting or
    // holding, readers waiting.
    struct State {
        uint64_t readers, writers, waiting_readers;
        bool writing;
    };
    State state();

private:
    uint64_t m_readers = 0;
    uint64_t m_writers = 0;
    uint64_t m_waiting_readers = 0;
    bool m_writing = false;
    std::mutex m_mutex;
    std::condition_variable m_write_cond;
    std::condition_variable m_read_cond;
};

class IVA_SEARCH_HIDDEN ReadLock {
public:
    explicit ReadLock(RWLock &lock) : m_lock(lock) { m_lock.lock_read(); }
    ~ReadLock() { m_lock.release_read(); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;

private:
    RWLock &m_lock;
};

class IVA_SEARCH_HIDDEN WriteLock {
public:
    explicit WriteLock(RWLock &lock) : m_lock(lock) { m_lock.lock_write(); }
    ~WriteLock() { m_lock.release_write(); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

private:
    RWLock &m_lock;
};

} // namespace ivaSearch
