#pragma once

#include <time.h>

#include <atomic>
#include <iterator>
#include <map>
#include <vector>

#include "foundation/mt/rwlock.h"

namespace Torvex::Cache {

// A keyed table guarded by a read/write lock, with a policy that decides
// when an idle entry is tidied away and one that decides what may be
// evicted to make room.
//
// Thread contract: every operation from any thread; each takes the lock
// itself. The lock is re-entrant for its writer, so a derived class may call
// any operation while it holds the write lock (from `expire`, say).
// Lock: `lock` guards `entries`; an entry's `last_used` is atomic so that
// `touch` may refresh it under the read lock.
//
// Idle times count on the monotonic clock, so a step of the wall clock does
// not time out every entry at once.
//
// Content that `remove`, `tidy` and `prune` take out is disposed of after
// the lock is released (unless the caller already held the write lock), so
// a destructor may take other locks; `clear` disposes under the lock.
template <class ID, class CONTENT, class TIDY_POLICY, class EVICTOR_POLICY>
class Cache {
public:
  struct Entry {
    Entry(const CONTENT& content_, time_t last_used_) : content(content_), last_used(last_used_) {}
    CONTENT content;
    std::atomic<time_t> last_used;
  };

  explicit Cache(int max_size_ = 0) : max_size(max_size_) {}
  virtual ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Replaces any entry under `id`. False when the cache is full and nothing
  // could be evicted: then nothing is stored and the content stays with the
  // caller.
  bool add(const ID& id, const CONTENT& content) {
    std::vector<CONTENT> gone;
    bool stored = false;
    {
      MT::RWLock::Writer guard(lock);
      take_out(id, gone);
      if (max_size == 0 || static_cast<int>(entries.size()) < max_size || make_room(gone)) {
        entries.try_emplace(id, content, now());
        stored = true;
      }
    }
    dispose_all(gone);
    return stored;
  }

  // The stored content, or null. The pointer stays valid only while the
  // caller holds `lock` (read or write) from before the lookup until it has
  // finished with it; without that, a concurrent remove may free it.
  CONTENT* lookup(const ID& id) {
    MT::RWLock::Reader guard(lock);
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second.content;
  }

  // Sets the entry's last-used time to now; false if `id` is not stored.
  bool touch(const ID& id) {
    MT::RWLock::Reader guard(lock);
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    it->second.last_used = now();
    return true;
  }

  // Erases the entry and disposes of its content; unknown ids are ignored.
  virtual void remove(const ID& id) {
    std::vector<CONTENT> gone;
    {
      MT::RWLock::Writer guard(lock);
      take_out(id, gone);
    }
    dispose_all(gone);
  }

  // Offers every entry that the tidy policy no longer keeps to `expire_entry`
  // and erases those it agrees to.
  virtual void tidy() {
    const time_t time = now();
    std::vector<CONTENT> gone;
    {
      MT::RWLock::Writer guard(lock);
      // By id, not by iterator: `expire_entry` may erase entries itself.
      std::vector<ID> ids;
      ids.reserve(entries.size());
      for (const auto& [id, entry] : entries) ids.push_back(id);
      for (const ID& id : ids) {
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        const time_t idle = time - it->second.last_used;
        if (tidy_policy.check(id, idle)) continue;
        CONTENT content = it->second.content;
        if (!expire_entry(id, content, idle)) continue;
        it = entries.find(id);
        if (it == entries.end()) continue;
        entries.erase(it);
        gone.push_back(content);
      }
    }
    dispose_all(gone);
  }

  // Makes room for one more entry by evicting what the evictor policy
  // allows; true when there is room.
  virtual bool prune() {
    std::vector<CONTENT> gone;
    bool room;
    {
      MT::RWLock::Writer guard(lock);
      room = make_room(gone);
    }
    dispose_all(gone);
    return room;
  }

  virtual void clear() {
    MT::RWLock::Writer guard(lock);
    for (auto& [id, entry] : entries) dispose(entry.content);
    entries.clear();
  }

  size_t size() {
    MT::RWLock::Reader guard(lock);
    return entries.size();
  }

protected:
  // Asked by `tidy` about a timed-out entry, with the write lock held; true
  // lets the entry go. It may change the table itself.
  virtual bool expire_entry(const ID&, CONTENT&, time_t) { return true; }
  // Frees what an erased entry held; the plain cache holds nothing.
  virtual void dispose(CONTENT&) {}
  // Seconds on the monotonic clock.
  virtual time_t now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
  }

  // Under the write lock: erases the entry under `id`, collecting its content.
  void take_out(const ID& id, std::vector<CONTENT>& gone) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    gone.push_back(it->second.content);
    entries.erase(it);
  }

  void dispose_all(std::vector<CONTENT>& gone) {
    for (CONTENT& content : gone) dispose(content);
  }

  int max_size;
  std::map<ID, Entry> entries;
  TIDY_POLICY tidy_policy;
  EVICTOR_POLICY evictor_policy;
  MT::RWLock lock;

private:
  // Under the write lock.
  bool make_room(std::vector<CONTENT>& gone) {
    if (max_size == 0 || static_cast<int>(entries.size()) < max_size) return true;
    const time_t time = now();
    for (auto it = entries.begin(); it != entries.end() && static_cast<int>(entries.size()) >= max_size;) {
      auto next = std::next(it);
      if (evictor_policy.check(it->first, time - it->second.last_used)) {
        gone.push_back(it->second.content);
        entries.erase(it);
      }
      it = next;
    }
    return static_cast<int>(entries.size()) < max_size;
  }
};

}  // namespace Torvex::Cache
