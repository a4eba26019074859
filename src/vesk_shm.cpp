// System V shared-memory segments between the agent's own processes.
#include "vesk_shm.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kMode = 0600;

// Made by our own user with our mode: a segment of this agent or of another one.
bool agents_own(const struct shmid_ds &ds)
{
    return ds.shm_perm.uid == geteuid() && ds.shm_perm.cuid == geteuid() && (ds.shm_perm.mode & 0777) == kMode;
}

} // namespace

int vesk_shm_create_own(key_t key, size_t size)
{
    // Each round either creates, or removes one segment that holds the key.
    for (int round = 0; round < 3; round++) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kMode);
        if (id >= 0 || errno != EEXIST) return id;
        int old = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            if (errno == ENOENT || errno == EINVAL || errno == EIDRM) continue; // gone meanwhile
            return -1;
        }
        // Attachments tell a live holder from a dead one; the creator's pid cannot,
        // since a dead agent's pid may have been given to another process. Anyone
        // may attach a segment of their own, so only ours count.
        if (agents_own(ds) && ds.shm_nattch > 0) {
            errno = EBUSY;
            return -1;
        }
        shmctl(old, IPC_RMID, nullptr);
    }
    errno = EBUSY;
    return -1;
}

int vesk_shm_lookup(key_t key, size_t size)
{
    int id = shmget(key, size, 0);
    if (id < 0) return -1;
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) != 0 || !agents_own(ds) || ds.shm_segsz < size) {
        errno = EPERM;
        return -1;
    }
    return id;
}

shm_attachment vesk_shm_attach(int shmid)
{
    void *p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return shm_attachment{};
    return shm_attachment{p};
}

void vesk_shm_remove(int shmid)
{
    if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
}

shm_held::~shm_held()
{
    if (id_ >= 0 && creator_ == getpid()) remove();
}

bool shm_held::claim(key_t key, size_t size, const char *what)
{
    if (id_ >= 0) remove();
    int id = vesk_shm_create_own(key, size);
    if (id < 0) {
        if (errno == EBUSY)
            fprintf(stderr,
                    "shmget: key %d is held by another running process (an agent with the same identity?); "
                    "going on without %s\n",
                    key, what);
        else
            perror("shmget");
        return false;
    }
    seg_ = vesk_shm_attach(id);
    if (!seg_) {
        perror("shmat");
        vesk_shm_remove(id);
        return false;
    }
    id_ = id;
    key_ = key;
    creator_ = getpid();
    return true;
}

void shm_held::remove()
{
    // Only while the id still names the segment made here: once removed, its key
    // reads as private, and an id can come back for another segment.
    struct shmid_ds ds {};
    if (id_ >= 0 && shmctl(id_, IPC_STAT, &ds) == 0 && ds.shm_perm.__key == key_ && ds.shm_cpid == creator_)
        shmctl(id_, IPC_RMID, nullptr);
    release();
}

void shm_held::release()
{
    seg_.reset();
    id_ = -1;
}
