// The channel of the simulated layer (what it does: api/ixotcp_channel.h).
//
// enter:  channel_send / channel_receive -> enter -> decide (one lock, every draw)
//         -> queue drop | drop | leave now | queue (delayed, or waits for the
//         bottleneck's link) | hold (waits for others to leave)
// leave:  send: layer_send_now; receive: the ready list that channel_receive takes
//         from; then let_go releases the held ones that waited for it
// queue:  one list ordered by due time, one thread (delay_thread) that sleeps
//         until the earliest is due
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/queue.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ixotcp_channel_hooks.h"
#include "ixotcp_counters.h"

std::atomic<bool> channel_on[2] = {false, false};

namespace {

struct pending {
    TAILQ_ENTRY(pending) link;
    int dir;
    uint64_t due_us;    // when it may leave
    uint64_t order;     // entry order: equal due times leave in it
    uint32_t wait_for;  // held: datagrams of its direction still to leave first
    int copies;         // 2 when duplicated
    bool paced;         // leaves a bottleneck: its time is kept to the µs
    int size;
    char* bytes;
};
TAILQ_HEAD(pending_list, pending);

// One direction's settings and the state of its loss models and bottleneck.
struct direction {
    ixo_channel set;
    uint64_t rank[IXO_KINDS];  // datagrams entered, per kind (ANY: all)
    int ge_bad;                // Gilbert-Elliott state: -1 not drawn yet, 0 good, 1 bad
    uint64_t link_free_ns;     // monotonic: when the last datagram admitted ends its transmission
    uint64_t* ends;            // with a queue: the ends of the last `queue` admitted, a ring
    uint32_t end_at;           // the ring's oldest entry
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_changed;  // on CLOCK_MONOTONIC, made with the thread
direction dirs[2];
pending_list held[2] = {TAILQ_HEAD_INITIALIZER(held[0]), TAILQ_HEAD_INITIALIZER(held[1])};  // by direction
pending_list due = TAILQ_HEAD_INITIALIZER(due);
pending_list ready = TAILQ_HEAD_INITIALIZER(ready);  // received, to present
uint64_t entered = 0;
uint64_t stream = 0x6A09E667F3BCC909u;  // the channel's draws, under lock
int wake[2] = {-1, -1};                 // written when ready gains a datagram
pthread_once_t started = PTHREAD_ONCE_INIT;
pthread_t queue_th;

// ---- draws (under lock) ----

int draw() {
    uint64_t z = (stream += 0x9E3779B97F4A7C15u);  // splitmix64, as the seeded loss draws
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return static_cast<int>(z >> 33);
}

bool chance(double percent) { return lost_at_rate(percent, draw()); }

// Uniform over 0..n-1.
uint64_t draw_below(uint64_t n) { return (static_cast<uint64_t>(draw()) * n) >> 31; }

// ---- the loss models, each a small function of its own state ----

// Lost with the current state's rate, then the state moves.
bool gilbert_elliott_lost(int* bad, const ixo_gilbert_elliott& ge) {
    if (*bad < 0) {
        double both = ge.p_good_bad + ge.p_bad_good;
        *bad = both > 0 && draw_below(1000000) < static_cast<uint64_t>(std::llround(ge.p_good_bad / both * 1e6));
    }
    bool lost = chance(*bad ? ge.loss_bad : ge.loss_good);
    if (chance(*bad ? ge.p_bad_good : ge.p_good_bad)) *bad = !*bad;
    return lost;
}

struct decision {
    bool queue_drop = false;
    bool drop = false;
    bool duplicate = false;
    long flip_bit = -1;
    uint64_t delay_us = 0;
    uint64_t entered_us = 0;    // when it entered the bottleneck (0: no bottleneck)
    uint64_t leaves_at_us = 0;  // the end of its transmission (0: no bottleneck); delay_us counts from it
    uint32_t hold = 0;
};

// Nanoseconds a datagram of size bytes takes on the link.
uint64_t transmission_ns(const ixo_channel& c, int size) {
    if (c.rate_unit == IXO_RATE_DATAGRAMS) return (1000000000u + c.rate / 2) / c.rate;
    const long double bits = 8.0L * (size > 0 ? size : 0);
    return static_cast<uint64_t>(std::llround(bits * 1e9L / static_cast<long double>(c.rate)));
}

// The bottleneck: false when the queue is full; else the datagram takes the
// link after those before it, and *end_ns is when its transmission ends.
bool through_bottleneck(direction& d, int size, uint64_t now_ns, uint64_t* end_ns) {
    const ixo_channel& c = d.set;
    // Ends only grow, so the queue is full when the queue-th last admitted is
    // still in it.
    if (c.queue > 0 && d.ends != nullptr && d.ends[d.end_at] > now_ns) return false;
    const uint64_t start = d.link_free_ns > now_ns ? d.link_free_ns : now_ns;
    d.link_free_ns = start + transmission_ns(c, size);
    if (c.queue > 0 && d.ends != nullptr) {
        d.ends[d.end_at] = d.link_free_ns;
        d.end_at = (d.end_at + 1) % c.queue;
    }
    *end_ns = d.link_free_ns;
    return true;
}

// The scripted steps this datagram meets, by its rank in its kind and over ANY.
void scripted(direction& d, ixo_pdu_kind kind, decision* out) {
    uint64_t any = ++d.rank[IXO_KIND_ANY];
    uint64_t own = kind != IXO_KIND_ANY ? ++d.rank[kind] : 0;
    for (int i = 0; i < d.set.steps; i++) {
        const ixo_channel_step& s = d.set.step[i];
        uint64_t rank = s.kind == IXO_KIND_ANY ? any : s.kind == kind ? own : 0;
        if (rank != s.rank) continue;
        if (s.action == IXO_STEP_DROP) out->drop = true;
        if (s.action == IXO_STEP_DELAY) out->delay_us += s.amount;
        if (s.action == IXO_STEP_DUPLICATE) out->duplicate = true;
        if (s.action == IXO_STEP_HOLD && s.amount > out->hold) out->hold = s.amount;
    }
}

// Everything that will happen to one datagram, drawn as it enters (under lock).
decision decide(int dir, const char* bytes, int size, bool lost_by_rate) {
    direction& d = dirs[dir];
    const ixo_channel& c = d.set;
    decision out;
    scripted(d, ixo_pdu_kind_of(bytes, size), &out);
    if (c.rate_unit != IXO_RATE_NONE) {
        uint64_t end_ns = 0;
        out.entered_us = get_monotonic_usec();
        if (!through_bottleneck(d, size, out.entered_us * 1000u, &end_ns)) {
            out.queue_drop = true;
            return out;
        }
        out.leaves_at_us = (end_ns + 999) / 1000;
    }
    out.drop = out.drop || lost_by_rate;
    if (dir == IXO_CHANNEL_RECEIVE && c.loss > 0 && chance(c.loss)) out.drop = true;
    if (c.burst && gilbert_elliott_lost(&d.ge_bad, c.ge)) out.drop = true;
    if (out.drop) return out;
    if (c.duplicate > 0 && chance(c.duplicate)) out.duplicate = true;
    if (c.corrupt > 0 && chance(c.corrupt) && size > 0)
        out.flip_bit = static_cast<long>(draw_below(static_cast<uint64_t>(size) * 8));
    int64_t delay = c.delay_us;
    if (c.jitter_us > 0) delay += static_cast<int64_t>(draw_below(2ull * c.jitter_us + 1)) - c.jitter_us;
    out.delay_us += delay > 0 ? static_cast<uint64_t>(delay) : 0;
    if (c.reorder > 0 && chance(c.reorder) && out.hold < 1) out.hold = 1;
    return out;
}

// ---- the queue ----

// In due order, after those due at the same time (under lock).
void insert_due(pending* p) {
    pending* after = TAILQ_LAST(&due, pending_list);
    while (after != nullptr && (after->due_us > p->due_us || (after->due_us == p->due_us && after->order > p->order)))
        after = TAILQ_PREV(after, pending_list, link);
    if (after == nullptr) TAILQ_INSERT_HEAD(&due, p, link);
    else TAILQ_INSERT_AFTER(&due, after, p, link);
    pthread_cond_signal(&queue_changed);
}

// n datagrams of dir left: the held ones that waited for them are due. Those due
// now go into *now_list, to leave at once, right behind them; the others into the
// queue (under lock).
void let_go(int dir, int n, pending_list* now_list) {
    pending_list& waiting = held[dir];
    uint64_t now = get_monotonic_usec();
    for (pending* p = TAILQ_FIRST(&waiting); p != nullptr;) {
        pending* next = TAILQ_NEXT(p, link);
        p->wait_for = p->wait_for > static_cast<uint32_t>(n) ? p->wait_for - static_cast<uint32_t>(n) : 0;
        if (p->wait_for == 0) {
            TAILQ_REMOVE(&waiting, p, link);
            if (p->due_us <= now) TAILQ_INSERT_TAIL(now_list, p, link);
            else insert_due(p);
        }
        p = next;
    }
}

void free_pending(pending* p) {
    std::free(p->bytes);
    std::free(p);
}

void wake_receiver() {
    char one = 1;
    if (wake[1] >= 0) (void)!write(wake[1], &one, 1);
}

// Presents a received datagram (copies times) to IP_recv, then the held ones it
// lets go; takes bytes (under lock).
void present(char* bytes, int size, int copies) {
    for (int i = 0; i < copies; i++) {
        auto* p = static_cast<pending*>(std::calloc(1, sizeof(pending)));
        char* b = i + 1 < copies ? static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)) : bytes;
        if (p == nullptr || b == nullptr) {
            std::free(p);
            if (b != bytes) std::free(b);
            continue;
        }
        if (b != bytes) std::memcpy(b, bytes, static_cast<size_t>(size));
        p->dir = IXO_CHANNEL_RECEIVE;
        p->size = size;
        p->bytes = b;
        TAILQ_INSERT_TAIL(&ready, p, link);
    }
    pending_list now_list = TAILQ_HEAD_INITIALIZER(now_list);
    let_go(IXO_CHANNEL_RECEIVE, copies, &now_list);
    while (pending* p = TAILQ_FIRST(&now_list)) {
        TAILQ_REMOVE(&now_list, p, link);
        present(p->bytes, p->size, p->copies);
        std::free(p);
    }
    wake_receiver();
}

void leave(pending* p);

// n datagrams were put on the wire: the held ones due now follow them at once.
void sent_on(int n) {
    pending_list now_list = TAILQ_HEAD_INITIALIZER(now_list);
    pthread_mutex_lock(&lock);
    let_go(IXO_CHANNEL_SEND, n, &now_list);
    pthread_mutex_unlock(&lock);
    while (pending* p = TAILQ_FIRST(&now_list)) {
        TAILQ_REMOVE(&now_list, p, link);
        leave(p);
    }
}

// A queued datagram leaves (called without the lock; takes p).
void leave(pending* p) {
    if (p->dir == IXO_CHANNEL_SEND) {
        layer_notify(IXO_EVENT_RELEASED, p->bytes, p->size, 0);
        for (int i = 0; i < p->copies; i++) layer_send_now(p->bytes, p->size);
        int copies = p->copies;
        free_pending(p);
        sent_on(copies);
        return;
    }
    pthread_mutex_lock(&lock);
    present(p->bytes, p->size, p->copies);
    pthread_mutex_unlock(&lock);
    std::free(p);
}

timespec at_monotonic(uint64_t us) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
    return ts;
}

constexpr uint64_t spin_us = 200;

void* delay_thread(void*) {
    pthread_mutex_lock(&lock);
    for (;;) {
        pending* p = TAILQ_FIRST(&due);
        if (p == nullptr) {
            pthread_cond_wait(&queue_changed, &lock);
            continue;
        }
        const uint64_t now = get_monotonic_usec();
        if (p->due_us > now) {
            // A timed wait wakes tens of µs late, more than a fast link's spacing:
            // a bottleneck's departure is waited for so far, and the rest spun.
            const uint64_t spin = p->paced ? spin_us : 0;
            if (p->due_us - now > spin) {
                timespec ts = at_monotonic(p->due_us - spin);
                pthread_cond_timedwait(&queue_changed, &lock, &ts);
                continue;
            }
            const uint64_t until = p->due_us;
            pthread_mutex_unlock(&lock);
            while (get_monotonic_usec() < until) {
            }
            pthread_mutex_lock(&lock);
            continue;
        }
        TAILQ_REMOVE(&due, p, link);
        pthread_mutex_unlock(&lock);
        leave(p);
        pthread_mutex_lock(&lock);
    }
    return nullptr;
}

void start_queue() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&queue_changed, &a);
    pthread_condattr_destroy(&a);
    if (pipe(wake) == 0) {
        for (int fd : wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        wake[0] = wake[1] = -1;
    }
    // The thread never ends and nobody waits for it; it blocks every signal.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&queue_th, &attr, delay_thread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool in_range(double percent) { return percent >= 0 && percent <= 100; }

bool valid(const ixo_channel& c) {
    if (!in_range(c.loss) || !in_range(c.reorder) || !in_range(c.duplicate) || !in_range(c.corrupt)) return false;
    if (c.burst && (!in_range(c.ge.p_good_bad) || !in_range(c.ge.p_bad_good) || !in_range(c.ge.loss_good) ||
                    !in_range(c.ge.loss_bad)))
        return false;
    if (c.delay_us > IXO_CHANNEL_MAX_DELAY_US || c.jitter_us > IXO_CHANNEL_MAX_DELAY_US) return false;
    if (c.steps < 0 || c.steps > IXO_CHANNEL_MAX_STEPS) return false;
    if (c.rate_unit == IXO_RATE_NONE ? c.rate != 0 : c.rate_unit != IXO_RATE_DATAGRAMS && c.rate_unit != IXO_RATE_BITS)
        return false;
    if (c.rate_unit != IXO_RATE_NONE && (c.rate < 1 || c.rate > IXO_CHANNEL_MAX_RATE[c.rate_unit])) return false;
    if (c.queue > IXO_CHANNEL_MAX_QUEUE) return false;
    for (int i = 0; i < c.steps; i++) {
        const ixo_channel_step& s = c.step[i];
        if (s.kind < IXO_KIND_ANY || s.kind >= IXO_KINDS || s.rank < 1) return false;
        switch (s.action) {
            case IXO_STEP_DROP:
            case IXO_STEP_DUPLICATE:
                if (s.amount != 0) return false;
                break;
            case IXO_STEP_DELAY:
                if (s.amount < 1 || s.amount > IXO_CHANNEL_MAX_DELAY_US) return false;
                break;
            case IXO_STEP_HOLD:
                if (s.amount < 1 || s.amount > IXO_CHANNEL_MAX_HOLD) return false;
                break;
            default:
                return false;
        }
    }
    return true;
}

// Anything but the send side's loss rate, which the plain layer applies itself.
bool impairs(const ixo_channel& c, int dir) {
    return (dir == IXO_CHANNEL_RECEIVE && c.loss > 0) || c.burst || c.delay_us || c.jitter_us || c.reorder > 0 ||
           c.duplicate > 0 || c.corrupt > 0 || c.steps > 0 || c.rate_unit != IXO_RATE_NONE;
}

// Observes, counts and carries out one decision. bytes is the datagram as it
// entered; the result is what the send path returns.
int carry_out(int dir, const char* bytes, int size, const decision& d) {
    const bool out = dir == IXO_CHANNEL_SEND;
    if (d.queue_drop) {
        count_event(out ? C_DATAGRAMS_QUEUE_DROPPED : C_ARRIVALS_QUEUE_DROPPED);
        layer_notify(out ? IXO_EVENT_QUEUE_DROPPED : IXO_EVENT_ARRIVAL_QUEUE_DROPPED, bytes, size, 0);
        if (out) std::printf("[IXOTCP-CORE] Perte du paquet : file d'attente pleine\n");
        return size;
    }
    if (d.drop) {
        if (out) {
            layer_drop_sent(bytes, size);
        } else {
            count_event(C_ARRIVALS_DROPPED);
            layer_notify(IXO_EVENT_ARRIVAL_DROPPED, bytes, size, 0);
        }
        return size;
    }
    const int copies = d.duplicate ? 2 : 1;
    const bool waits = d.delay_us > 0 || d.hold > 0 || d.leaves_at_us > 0;
    if (out && !waits && d.flip_bit < 0) {  // the common case: no copy of the bytes
        if (d.duplicate) {
            count_event(C_DATAGRAMS_DUPLICATED);
            layer_notify(IXO_EVENT_DUPLICATED, bytes, size, 0);
        }
        int sent = layer_send_now(bytes, size);
        if (d.duplicate) layer_send_now(bytes, size);
        sent_on(copies);
        return sent;
    }
    char* mine = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (mine == nullptr) return -1;
    if (size > 0) std::memcpy(mine, bytes, static_cast<size_t>(size));
    if (d.flip_bit >= 0) {
        count_event(out ? C_DATAGRAMS_CORRUPTED : C_ARRIVALS_CORRUPTED);
        layer_notify(out ? IXO_EVENT_CORRUPTED : IXO_EVENT_ARRIVAL_CORRUPTED, bytes, size, 0);
        mine[d.flip_bit / 8] = static_cast<char>(mine[d.flip_bit / 8] ^ (1 << (d.flip_bit % 8)));
    }
    if (d.duplicate) {
        count_event(out ? C_DATAGRAMS_DUPLICATED : C_ARRIVALS_DUPLICATED);
        layer_notify(out ? IXO_EVENT_DUPLICATED : IXO_EVENT_ARRIVAL_DUPLICATED, mine, size, 0);
    }
    if (!waits) {
        if (!out) {
            pthread_mutex_lock(&lock);
            present(mine, size, copies);
            pthread_mutex_unlock(&lock);
            return size;
        }
        int sent = layer_send_now(mine, size);
        if (d.duplicate) layer_send_now(mine, size);
        std::free(mine);
        sent_on(copies);
        return sent;
    }
    auto* p = static_cast<pending*>(std::calloc(1, sizeof(pending)));
    if (p == nullptr) {
        std::free(mine);
        return -1;
    }
    // The same time stamps the event and starts the delay (or the wait for the
    // link): the observer can tell how late the datagram left.
    uint64_t now = d.entered_us ? d.entered_us : get_monotonic_usec();
    count_event(out ? C_DATAGRAMS_DELAYED : C_ARRIVALS_DELAYED);
    layer_notify(out ? IXO_EVENT_DELAYED : IXO_EVENT_ARRIVAL_DELAYED, mine, size, now);
    p->dir = dir;
    p->due_us = (d.leaves_at_us > now ? d.leaves_at_us : now) + d.delay_us;
    p->wait_for = d.hold;
    p->paced = d.leaves_at_us > 0;
    p->copies = copies;
    p->size = size;
    p->bytes = mine;
    pthread_once(&started, start_queue);
    pthread_mutex_lock(&lock);
    p->order = ++entered;
    if (p->wait_for > 0) TAILQ_INSERT_TAIL(&held[dir], p, link);
    else insert_due(p);
    pthread_mutex_unlock(&lock);
    return size;
}

int enter(int dir, const char* bytes, int size, bool lost_by_rate) {
    pthread_mutex_lock(&lock);
    decision d = decide(dir, bytes, size, lost_by_rate);
    pthread_mutex_unlock(&lock);
    return carry_out(dir, bytes, size, d);
}

pending* take_ready() {
    pthread_mutex_lock(&lock);
    pending* p = TAILQ_FIRST(&ready);
    if (p != nullptr) TAILQ_REMOVE(&ready, p, link);
    pthread_mutex_unlock(&lock);
    return p;
}

void release_area(void* p) { std::free(p); }

}  // namespace

int channel_send(const char* bytes, int size, bool lost_by_rate) {
    return enter(IXO_CHANNEL_SEND, bytes, size, lost_by_rate);
}

int channel_receive(char* buf, int room, uint64_t deadline) {
    pthread_once(&started, start_queue);
    int result = -1;
    bool done = false;
    // The whole datagram is taken from the socket: the channel may keep it for a
    // later receive with more room.
    char* area = static_cast<char*>(std::malloc(IXO_MAX_DATAGRAM + 1));
    pthread_cleanup_push(release_area, area);
    while (area != nullptr && !done) {
        int old = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        if (pending* p = take_ready()) {
            result = p->size < room ? p->size : room;
            if (result > 0) std::memcpy(buf, p->bytes, static_cast<size_t>(result));
            free_pending(p);
            done = true;
        }
        pthread_setcancelstate(old, nullptr);
        if (done) break;
        timespec wait{};
        if (deadline) {
            uint64_t now = get_monotonic_usec();
            if (now >= deadline) break;
            wait = at_monotonic(deadline - now);
        }
        pollfd fds[2] = {{layer_socket(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        // The waiting thread may be cancelled here.
        int r = ppoll(fds, wake[0] >= 0 ? 2 : 1, deadline ? &wait : nullptr, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & (POLLIN | POLLERR)) {
            int n = layer_take_datagram(area, IXO_MAX_DATAGRAM + 1);
            if (n >= 0) enter(IXO_CHANNEL_RECEIVE, area, n, false);
        }
        pthread_setcancelstate(old, nullptr);
    }
    pthread_cleanup_pop(1);
    return result;
}

void channel_seed(unsigned int seed) {
    pthread_mutex_lock(&lock);
    stream = static_cast<uint64_t>(seed) * 0xD1B54A32D192ED03u + 0x8CB92BA72F3D8DD7u;
    pthread_mutex_unlock(&lock);
}

int ixo_channel_set(ixo_channel_direction dir, const ixo_channel* ch) {
    if (dir != IXO_CHANNEL_SEND && dir != IXO_CHANNEL_RECEIVE) return -1;
    ixo_channel c{};
    if (ch != nullptr) c = *ch;
    if (!valid(c)) return -1;
    uint64_t* ends = nullptr;
    if (c.queue > 0) {
        ends = static_cast<uint64_t*>(std::calloc(c.queue, sizeof(uint64_t)));
        if (ends == nullptr) return -1;
    }
    if (impairs(c, dir)) pthread_once(&started, start_queue);
    pthread_mutex_lock(&lock);
    direction& d = dirs[dir];
    d.set = c;
    for (uint64_t& r : d.rank) r = 0;
    d.ge_bad = -1;
    d.link_free_ns = 0;
    std::free(d.ends);
    d.ends = ends;
    d.end_at = 0;
    if (dir == IXO_CHANNEL_SEND) layer_set_loss_rate(c.loss);
    channel_on[dir].store(impairs(c, dir));
    pthread_mutex_unlock(&lock);
    return 0;
}

void ixo_channel_get(ixo_channel_direction dir, ixo_channel* out) {
    if (dir != IXO_CHANNEL_SEND && dir != IXO_CHANNEL_RECEIVE) {
        *out = ixo_channel{};
        return;
    }
    pthread_mutex_lock(&lock);
    *out = dirs[dir].set;
    pthread_mutex_unlock(&lock);
    if (dir == IXO_CHANNEL_SEND) out->loss = layer_loss_rate();
}

ixo_pdu_kind ixo_pdu_kind_of(const char* bytes, int size) {
    if (bytes == nullptr || size < IXO_HEADER_SIZE) return IXO_KIND_ANY;
    // Any non-zero byte sets its flag; a mix never sent counts with its syn.
    uint8_t syn = bytes[IXO_OFFSET_syn] != 0, ack = bytes[IXO_OFFSET_ack] != 0, fin = bytes[IXO_OFFSET_fin] != 0;
    ixo_pdu_kind k = ixo_kind_of_flags(syn, ack, fin);
    return k != IXO_KIND_OTHER ? k : ixo_kind_of_flags(1, ack, 0);
}

int ixo_channel_pending() {
    int n = 0;
    pending* p = nullptr;
    pthread_mutex_lock(&lock);
    TAILQ_FOREACH(p, &due, link) n++;
    for (pending_list& h : held) TAILQ_FOREACH(p, &h, link) n++;
    pthread_mutex_unlock(&lock);
    return n;
}
