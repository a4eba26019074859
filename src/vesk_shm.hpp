// System V shared-memory segments shared between the agent's own processes.
//
// All three processes run as root, so a segment is private to root (mode 0600):
// a world-writable one would let any local user forge reports.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "vesk_owners.hpp"

// The existing segment with this key and at least `size` bytes, never created.
// A segment with the wrong owner or mode counts as missing. Returns the id, or -1.
int vesk_shm_lookup(key_t key, size_t size);

// A new segment with this key and `size` bytes, created by this call alone
// (IPC_EXCL), so that it is the caller's to remove. A segment already at the key is
// another running agent's only when our own user created it with our mode and some
// process has it attached (a running agent keeps its segments attached all its life):
// it is left untouched. One that nobody holds was left by an agent that ended; any
// other was made by someone else: either is removed and the key taken afresh.
// Returns the id, or -1 with errno set (EBUSY: another running agent holds the key).
int vesk_shm_create_own(key_t key, size_t size);

// Attaches a segment; an empty owner when that fails.
shm_attachment vesk_shm_attach(int shmid);

// Removes the segment (it goes once the last process detaches).
void vesk_shm_remove(int shmid);

// `base` + 1 as a key, without signed overflow.
inline key_t vesk_shm_next_key(key_t base)
{
    return static_cast<key_t>(static_cast<unsigned>(base) + 1u);
}

// A segment that this process created under its key and holds attached, so that the
// key reads as taken for as long as the agent lives. A forked child inherits the
// attachment and the owner, but only the creating process removes it when the owner
// goes: which child removes what, and when, is the child's own explicit act.
class shm_held {
public:
    shm_held() = default;
    shm_held(const shm_held &) = delete;
    shm_held &operator=(const shm_held &) = delete;
    ~shm_held();

    // Drops what is held (removing it), then creates and attaches a segment of `size`
    // zero bytes at `key` (vesk_shm_create_own). On failure one line on standard
    // error says why, naming `what` the agent goes on without, and nothing is held.
    bool claim(key_t key, size_t size, const char *what);
    // Removes the segment held, in any process, and detaches it there.
    void remove();
    // Detaches and forgets the segment without removing it.
    void release();

    int id() const { return id_; }
    void *addr() const { return seg_.get(); }
    explicit operator bool() const { return static_cast<bool>(seg_); }

private:
    int id_ = -1;
    key_t key_ = 0;
    pid_t creator_ = 0;
    shm_attachment seg_;
};
