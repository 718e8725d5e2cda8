#include "blocks.h"

#include <cstdlib>
#include <pthread.h>

namespace zel_sim {

namespace {

// A thread that drops a small message keeps its block for a next message
// it receives, so that a consumer's loop, or a fan-out taking its replies,
// costs no allocation per message. A thread keeps up to kSpareBlocks, each
// linked through its first bytes; they are freed when the thread ends.
constexpr int kSpareBlocks = 64;

struct Spares {
    Received *first = nullptr;
    int count = 0;
    bool watched = false;  // the thread's end frees them
};
thread_local Spares t_spares;
pthread_once_t g_spares_once = PTHREAD_ONCE_INIT;
pthread_key_t g_spares_key;
bool g_have_spares_key = false;

Received *&next_spare(Received *r) { return *reinterpret_cast<Received **>(r); }

void free_spares(void *of_thread) {
    Spares *spares = static_cast<Spares *>(of_thread);
    while (Received *r = spares->first) {
        spares->first = next_spare(r);
        free(r);
    }
    spares->count = 0;
}

void make_spares_key() { g_have_spares_key = pthread_key_create(&g_spares_key, free_spares) == 0; }

}  // namespace

Received *new_block() {
    Spares &spares = t_spares;
    if (Received *r = spares.first) {
        spares.first = next_spare(r);
        --spares.count;
        return r;
    }
    return static_cast<Received *>(malloc(sizeof(Received) + kInlinePayload));
}

void release(Received *r) {
    Spares &spares = t_spares;
    if (r && !r->grown && spares.count < kSpareBlocks) {
        if (!spares.watched) {
            pthread_once(&g_spares_once, make_spares_key);
            spares.watched = g_have_spares_key && pthread_setspecific(g_spares_key, &spares) == 0;
        }
        if (spares.watched) {
            next_spare(r) = spares.first;
            spares.first = r;
            ++spares.count;
            return;
        }
    }
    free(r);
}

}  // namespace zel_sim
