// Parallel runs over MPI ranks (see parallel.h). The rank-independent parts come first; the functions
// that talk to the other ranks have an MPI implementation (build option KIVOR_MPI) and a serial one.
#include "montecarlo/parallel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/fingerprint.h"
#include "core/interrupt.h"
#include "core/stop.h"
#include "montecarlo/montecarlo.h"

#ifdef KIVOR_MPI
#include <mpi.h>

#include <ctime>
#include <initializer_list>
#endif

namespace kivor {

namespace {
int n_ranks = 1;
int my_rank = 0;
}  // namespace

int rank_count() { return n_ranks; }
int rank_index() { return my_rank; }

int rank_packages(int nphot, int rank, int nranks) {
    if (nphot <= 0) return rank == 0 ? nphot : 0;
    return nphot / nranks + (rank < nphot % nranks ? 1 : 0);
}

int rank_packages(int nphot) { return rank_packages(nphot, my_rank, n_ranks); }

int rank_seed(int iseed, int rank) {
    if (rank == 0) return iseed;
    std::uint64_t z = (std::uint64_t(std::uint32_t(iseed)) << 32) | std::uint32_t(rank);
    // splitmix64 finaliser
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return -int(1 + z % 2147483562ULL);
}

int rank_seed(int iseed) { return rank_seed(iseed, my_rank); }

double rank_timeout() {
    constexpr double kDefault = 600.0;
    const char* v = std::getenv("KIVOR_RANK_TIMEOUT");
    if (!v || !*v) return kDefault;
    char* end = nullptr;
    const double t = std::strtod(v, &end);
    return end != v && *end == '\0' && t > 0.0 && std::isfinite(t) ? t : kDefault;
}

namespace {
// The first package of every block of a run of nphot packages over n ranks (and nphot at the end),
// kept for the latest run: block b holds max(smallest, rest / (kBlockShare n)) packages of the rest that
// the blocks before it leave, smallest = max(1, nphot / (kSmallestShare n)), and the last block the rest.
constexpr int kBlockShare = 32;
constexpr int kSmallestShare = 1024;
struct BlockLayout {
    int nphot = -1;
    int nranks = 0;
    std::vector<long long> first;
};
BlockLayout layout;

const std::vector<long long>& block_starts(int nphot) {
    if (layout.nphot != nphot || layout.nranks != n_ranks) {
        layout.nphot = nphot;
        layout.nranks = n_ranks;
        layout.first.assign(1, 0);
        const long long n = std::max(nphot, 0);
        const long long smallest = std::max<long long>(1, n / (kSmallestShare * (long long)n_ranks));
        for (long long start = 0; start < n;) {
            const long long rest = n - start;
            const long long size = std::min(rest, std::max(smallest, rest / (kBlockShare * (long long)n_ranks)));
            start += size;
            layout.first.push_back(start);
        }
    }
    return layout.first;
}
}  // namespace

int block_count(int nphot) { return int(block_starts(nphot).size()) - 1; }

int block_packages(int nphot, int block) {
    const std::vector<long long>& first = block_starts(nphot);
    if (block < 0 || block + 1 >= int(first.size())) return 0;
    return int(first[std::size_t(block) + 1] - first[std::size_t(block)]);
}

int block_seed(int s, int block) {
    std::uint64_t z = ((std::uint64_t(std::uint32_t(s)) << 32) | std::uint32_t(block)) ^ 0x6B4C3A2918F7E6D5ULL;
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return -int(1 + z % 2147483562ULL);
}

namespace {
long long work_done = 0;          // the work clock of this rank's run
std::vector<int> my_blocks;       // the blocks this rank has been given in this run, in order
std::vector<long long> requests;  // the clocks of this rank's requests for a block not answered yet, in order
}  // namespace

namespace {
long long package_start = 0;      // the clock at the end of the previous package
long long largest_package = 0;    // the largest work of one package in this run
long long packages_followed = 0;  // the packages this rank has followed to their end in this run
// The start of the run's package loop, for print_block_stats (in seconds of a steady clock).
double loop_start = 0.0;
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

long long work_clock() { return work_done; }

void end_package_work() {
    add_work(kWorkPerPackage);
    largest_package = std::max(largest_package, work_done - package_start);
    package_start = work_done;
    ++packages_followed;
}

void clear_block_record() {
    loop_start = seconds_now();
    packages_followed = 0;
    package_start = 0;
    largest_package = 0;
    work_done = 0;
    my_blocks.clear();
    requests.clear();
}

std::string block_record_text() {
    if (n_ranks == 1) return "";
    std::string t = "blocks v2 " + std::to_string(work_done) + " " + std::to_string(my_blocks.size());
    for (int b : my_blocks) t += " " + std::to_string(b);
    t += " " + std::to_string(requests.size());
    for (long long f : requests) t += " " + std::to_string(f);
    return t;
}

bool restore_block_record(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ') ++p;
    if (std::strncmp(p, "blocks v2 ", 10) != 0) return false;
    p += 10;
    auto next = [&p](long long& v) {
        char* end = nullptr;
        errno = 0;
        v = std::strtoll(p, &end, 10);
        if (end == p || errno != 0) return false;
        p = end;
        return true;
    };
    long long clock = 0, n = 0;
    if (!next(clock) || !next(n) || clock < 0 || n < 0 || n > (1LL << 24)) return false;
    std::vector<int> blocks;
    for (long long k = 0; k < n; ++k) {
        long long b = 0;
        if (!next(b) || b < 0 || b > INT_MAX) return false;
        blocks.push_back(int(b));
    }
    // The requests: clocks at the ends of blocks, in order, none beyond the rank's clock.
    long long m = 0;
    if (!next(m) || m < 0 || m > (1LL << 24)) return false;
    std::vector<long long> asked;
    for (long long k = 0; k < m; ++k) {
        long long f = 0;
        if (!next(f) || f < 0 || f > clock || (!asked.empty() && f <= asked.back())) return false;
        asked.push_back(f);
    }
    while (*p == ' ' || *p == '\n' || *p == '\r') ++p;
    if (*p != '\0') return false;
    work_done = clock;
    package_start = clock;
    my_blocks = blocks;
    requests = asked;
    return true;
}

long long block_record_packages(int nphot) {
    long long n = 0;
    for (int b : my_blocks) n += block_packages(nphot, b);
    return n;
}

std::string rank_file_name(const std::string& stem, const std::string& suffix) {
    if (n_ranks == 1) return stem + suffix;
    return stem + "_r" + std::to_string(my_rank) + suffix;
}

#ifdef KIVOR_MPI

namespace {

// Stop code of ranks that disagree on the model (an internal consistency check).
constexpr int kRanksDisagree = 91600;

// The used part of the tallies, packed into one vector (enerabs of every cell, then scatsrc and miquant
// over nfreq x nth2 x nr), and unpacked again.
template <class F>
void for_each_tally(int nr, int nth2, CellFreqArray& scatsrc, CellFreqArray& miquant, F&& f) {
    const int nfreq = ifrequencies.freq_nr;
    auto& enerabs = mcarrays.enerabs;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it)
            for (int ispec = 1; ispec <= DUST_SPECIES_MAX; ++ispec)
                for (int isize = 1; isize <= DUST_SIZE_MAX; ++isize) f(enerabs(isize, ispec, it, ir));
    for (CellFreqArray* a : {&scatsrc, &miquant})
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it)
                for (int inu = 1; inu <= nfreq; ++inu) f((*a)(inu, it, ir));
}

// Replace v on every rank by sum_r v_r, added in rank order on rank 0 and sent back to all, chunk by
// chunk so that rank 0 holds at most N chunks at a time.
void sum_in_rank_order(std::vector<double>& v) {
    constexpr std::size_t kChunk = 1 << 15;
    std::vector<double> gathered(my_rank == 0 ? kChunk * std::size_t(n_ranks) : 0);
    for (std::size_t start = 0; start < v.size(); start += kChunk) {
        const int n = int(std::min(kChunk, v.size() - start));
        MPI_Gather(v.data() + start, n, MPI_DOUBLE, gathered.data(), n, MPI_DOUBLE, 0, MPI_COMM_WORLD);
        if (my_rank == 0) {
            for (int i = 0; i < n; ++i) {
                double acc = gathered[std::size_t(i)];
                for (int r = 1; r < n_ranks; ++r) acc += gathered[std::size_t(r) * std::size_t(n) + std::size_t(i)];
                v[start + std::size_t(i)] = acc;
            }
        }
        MPI_Bcast(v.data() + start, n, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    }
}

// Channels of their own for the interrupt announcements and the progress counts, apart from the
// collectives of the run (MPI_COMM_WORLD).
MPI_Comm ctl_comm = MPI_COMM_NULL;
constexpr int kInterruptTag = 1;
constexpr int kProgressTag = 2;
constexpr int kAliveTag = 3;
constexpr int kBackupReportTag = 4;
constexpr int kStoppedTag = 5;

// Receive every empty message with this tag that has arrived, from any rank, calling on_source(rank) for each.
template <class OnSource>
void take_empty_messages(int tag, OnSource&& on_source) {
    for (;;) {
        int flag = 0;
        MPI_Status st;
        MPI_Iprobe(MPI_ANY_SOURCE, tag, ctl_comm, &flag, &st);
        if (!flag) return;
        MPI_Recv(nullptr, 0, MPI_INT, st.MPI_SOURCE, tag, ctl_comm, MPI_STATUS_IGNORE);
        on_source(st.MPI_SOURCE);
    }
}

// Signs of life: every rank sends one (an empty message) to every other rank at most once a second while
// it calls pending_interrupt (in its package loop, inside long packages, and while it waits), and takes
// those that have arrived; last_heard holds when each rank was heard of last.
int alive_out = 0;
std::vector<MPI_Request> alive_sends;
std::vector<double> last_heard;
double last_alive_sent = -1e300;

void keep_in_touch() {
    const double now = MPI_Wtime();
    if (now - last_alive_sent >= 1.0) {
        last_alive_sent = now;
        for (int r = 0; r < n_ranks; ++r) {
            if (r == my_rank) continue;
            MPI_Request& req = alive_sends[std::size_t(r)];
            int done = 1;
            if (req != MPI_REQUEST_NULL) MPI_Test(&req, &done, MPI_STATUS_IGNORE);
            if (done) MPI_Isend(&alive_out, 0, MPI_INT, r, kAliveTag, ctl_comm, &req);
        }
    }
    take_empty_messages(kAliveTag, [now](int source) { last_heard[std::size_t(source)] = now; });
}

bool announced = false;  // this rank has told the others of its own signal (or of a lost rank)
int received_signal = 0;  // the signal that another rank has announced (kRanksLost: a rank was lost)
bool ranks_lost = false;  // this rank stops because a rank was found lost (by it or by another rank)
int announce_in = 0;      // the buffer of that announcement
MPI_Request announce_recv = MPI_REQUEST_NULL;
int announce_out = 0;
std::vector<MPI_Request> announce_sends;

// Tell every other rank `what`: this rank's signal, or kRanksLost (once; the first announcement stops
// the others, whatever it says).
void announce_to_others(int what) {
    if (announced) return;
    announced = true;
    announce_out = what;
    for (int r = 0; r < n_ranks; ++r) {
        if (r == my_rank) continue;
        announce_sends.emplace_back();
        MPI_Isend(&announce_out, 1, MPI_INT, r, kInterruptTag, ctl_comm, &announce_sends.back());
    }
}

int poll_countdown = 0;

long long progress_out = 0;  // the count a rank > 0 sends to rank 0
MPI_Request progress_send = MPI_REQUEST_NULL;
long long progress_nsent = 0;
std::vector<long long> progress_latest;     // on rank 0: the latest count of each rank
std::vector<long long> progress_nreceived;  // on rank 0: the counts received from each rank in this run

void receive_progress_count(int source) {
    long long v = 0;
    MPI_Recv(&v, 1, MPI_LONG_LONG, source, kProgressTag, ctl_comm, MPI_STATUS_IGNORE);
    progress_latest[std::size_t(source)] = v;
    ++progress_nreceived[std::size_t(source)];
}

// Rank 0: take every progress count that has arrived.
void drain_progress_counts() {
    for (;;) {
        int flag = 0;
        MPI_Status st;
        MPI_Iprobe(MPI_ANY_SOURCE, kProgressTag, ctl_comm, &flag, &st);
        if (!flag) return;
        receive_progress_count(st.MPI_SOURCE);
    }
}

// End of a run's package loops on every rank: rank 0 receives every count still under way (each rank
// says how many it sent), so that none is left over for the next run.
void finish_progress_counts() {
    if (progress_send != MPI_REQUEST_NULL) MPI_Wait(&progress_send, MPI_STATUS_IGNORE);
    std::vector<long long> nsent(my_rank == 0 ? std::size_t(n_ranks) : 0);
    MPI_Gather(&progress_nsent, 1, MPI_LONG_LONG, nsent.data(), 1, MPI_LONG_LONG, 0, ctl_comm);
    if (my_rank == 0)
        for (int r = 1; r < n_ranks; ++r)
            while (progress_nreceived[std::size_t(r)] < nsent[std::size_t(r)]) receive_progress_count(r);
    progress_nsent = 0;
    std::fill(progress_latest.begin(), progress_latest.end(), 0);
    std::fill(progress_nreceived.begin(), progress_nreceived.end(), 0);
}

// Wait until every rank has come here, sleeping rather than polling: the MPI library would keep a waiting
// rank busy at full speed, and on a machine with more processes than cores (or shared with other jobs)
// that takes the core from a rank that still follows its packages. A millisecond of latency is nothing
// against a package loop. Returns 0, or the signal of an interrupt that came meanwhile (the wait is then
// given up).
//
// A rank from which nothing has been heard for rank_timeout() seconds (counted from the start of the wait
// at the earliest) has been stopped or has died, and the others would wait for it for ever: the wait is
// given up with an ERROR naming the silent ranks, and kRanksLost is returned.
int give_up_on_silent_ranks(double timeout);

int wait_for_all_ranks() {
    MPI_Request req;
    MPI_Ibarrier(MPI_COMM_WORLD, &req);
    int done = 0;
    MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    const double timeout = rank_timeout();
    const double t0 = MPI_Wtime();
    for (double& t : last_heard) t = std::max(t, t0);
    while (!done) {
        poll_countdown = 0;  // look at the other ranks' announcements at every turn
        if (const int sig = pending_interrupt()) return sig;
        if (my_rank == 0) drain_progress_counts();
        if (const int lost = give_up_on_silent_ranks(timeout)) return lost;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    }
    return 0;
}

// A rank from which nothing has been heard for `timeout` seconds: an ERROR naming the silent ranks, the
// others told to stop, and kRanksLost returned; 0 while every rank gives signs of life.
int give_up_on_silent_ranks(double timeout) {
    {
        const double now = MPI_Wtime();
        std::vector<int> silent;
        for (int r = 0; r < n_ranks; ++r)
            if (r != my_rank && now - last_heard[std::size_t(r)] > timeout) silent.push_back(r);
        if (!silent.empty()) {
            std::string names;
            for (int r : silent) names += (names.empty() ? "" : ", ") + std::to_string(r);
            char secs[32];
            std::snprintf(secs, sizeof secs, "%g", timeout);
            say("ERROR: process", silent.size() > 1 ? "es " : " ", names, " of the parallel run ",
                silent.size() > 1 ? "have" : "has", " given no sign of life for ", secs,
                " s (stopped, or no longer running): the processes' results cannot be combined");
            say("       (a process waits that long for the others before a block of photon packages and at");
            say("       their end: the environment variable KIVOR_RANK_TIMEOUT sets the seconds)");
            // The other ranks stop too, each with a backup of its packages so far, before the job ends.
            ranks_lost = true;
            announce_to_others(kRanksLost);
            return kRanksLost;
        }
    }
    return 0;
}

// After an interrupt: wait (sleeping) until every rank has come here too, for at most `seconds`.
void wait_for_interrupted_ranks(double seconds) {
    MPI_Request req;
    MPI_Ibarrier(ctl_comm, &req);
    int done = 0;
    const double t0 = MPI_Wtime();
    MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    while (!done && MPI_Wtime() - t0 < seconds) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    }
}

// After a stop for a lost rank: tell the others that this rank has stopped (its backup is written), and
// wait (sleeping, still sending signs of life) until every other rank has said so too or has been silent
// for the rank timeout, so that the end of the job (MPI_Abort) takes no rank in the middle of its backup.
void wait_for_stopped_ranks() {
    std::vector<MPI_Request> sends;
    for (int r = 0; r < n_ranks; ++r) {
        if (r == my_rank) continue;
        sends.emplace_back();
        MPI_Isend(nullptr, 0, MPI_INT, r, kStoppedTag, ctl_comm, &sends.back());
    }
    std::vector<char> stopped(std::size_t(n_ranks), 0);
    stopped[std::size_t(my_rank)] = 1;
    const double timeout = rank_timeout();
    for (;;) {
        keep_in_touch();
        take_empty_messages(kStoppedTag, [&stopped](int source) { stopped[std::size_t(source)] = 1; });
        const double now = MPI_Wtime();
        bool all = true;
        for (int r = 0; r < n_ranks; ++r)
            all = all && (stopped[std::size_t(r)] != 0 || now - last_heard[std::size_t(r)] > timeout);
        if (all) break;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (MPI_Request& r : sends) MPI_Request_free(&r);
}

// The window of block sharing on rank 0: word 0 counts the blocks handed out, word 1 + r is the state of
// rank r: 2 f + 1 while its oldest request for a block (made when its work clock stood at f) is unanswered,
// 2 c while it has no request open (c its work so far, below the clock of any request it will make), and
// kFinished once it will ask for no block any more. Every access is an atomic one-sided operation,
// completed (MPI_Win_flush) before the next.
MPI_Win block_win = MPI_WIN_NULL;
long long* block_win_mem = nullptr;
constexpr long long kFinished = LLONG_MAX;
int run_blocks = 0;                // blocks of the present run
int first_handed = 0;              // the blocks given out at the start, kBlocksAhead to every rank
std::vector<char> block_recorded;  // blocks that the backups of a resumed run record
std::size_t next_pos = 0;          // my_blocks[next_pos] is the next block this rank starts
std::size_t asked = 0;             // blocks whose end this rank has answered with a request (or could not)
bool blocks_exhausted = false;     // every block has been handed out: no request will be answered any more
double last_published = -1e300;
std::vector<long long> window_copy;  // the window as read last

// The seconds this rank has waited for a block in this run, for print_block_stats.
double waited_for_blocks = 0.0;

void put_state(long long v) {
    MPI_Accumulate(&v, 1, MPI_LONG_LONG, 0, 1 + my_rank, 1, MPI_LONG_LONG, MPI_REPLACE, block_win);
    MPI_Win_flush(0, block_win);
}

long long my_state() {
    if (blocks_exhausted) return kFinished;
    return requests.empty() ? 2 * work_done : 2 * requests.front() + 1;
}

// Give this rank the blocks of its oldest requests as far as the rule allows: a request made at clock f
// is answered once every other rank that may still ask has done more work than f, or as much with a
// higher index, and has no older request open; the answer is the next block that no backup records, or
// none when every block is handed out (the rank then asks no more).
void answer_requests() {
    while (!requests.empty() && !blocks_exhausted) {
        MPI_Get_accumulate(nullptr, 0, MPI_LONG_LONG, window_copy.data(), n_ranks + 1, MPI_LONG_LONG, 0, 0, n_ranks + 1,
                           MPI_LONG_LONG, MPI_NO_OP, block_win);
        MPI_Win_flush(0, block_win);
        const long long f = requests.front();
        bool mine = true;
        for (int r = 0; r < n_ranks && mine; ++r) {
            if (r == my_rank) continue;
            const long long v = window_copy[std::size_t(r) + 1];
            if (v == kFinished) continue;
            const long long c = v / 2;  // the clock of rank r's oldest open request, or its work so far
            mine = c > f || (c == f && r > my_rank);
        }
        if (!mine) break;
        for (;;) {
            const long long one = 1;
            long long b = 0;
            MPI_Fetch_and_op(&one, &b, MPI_LONG_LONG, 0, 0, MPI_SUM, block_win);
            MPI_Win_flush(0, block_win);
            if (b >= run_blocks) {
                blocks_exhausted = true;
                requests.clear();
                break;
            }
            if (!block_recorded[std::size_t(b)]) {
                my_blocks.push_back(int(b));
                requests.erase(requests.begin());
                break;
            }
        }
        put_state(my_state());
    }
}

// While this rank follows packages (a few thousand times a second at most): its work so far for the ranks
// that wait for it, or the answer to its open requests.
void publish_work() {
    if (block_win == MPI_WIN_NULL || blocks_exhausted) return;
    const double now = MPI_Wtime();
    if (now - last_published < 1e-4) return;
    last_published = now;
    if (requests.empty())
        put_state(2 * work_done);
    else
        answer_requests();
}

// With the environment variable KIVOR_BLOCK_STATS set (to anything but empty), every rank writes one line
// on standard error once the ranks' package loops have ended, to show where the time of a parallel run goes
// (a job of one rank too, with no blocks, for the work of the same run without sharing):
// "kivor block stats: rank R: B blocks, P packages, work W, largest package L, T s, waited S s for blocks and
// E s at the end" (B the blocks it was given, P the packages it followed to their end in this process, W and
// L on the work clock, L the largest work of one of those packages; T the seconds from the start of the
// package loop to the end of all ranks' loops).
void print_block_stats(double loop_end) {
    const char* v = std::getenv("KIVOR_BLOCK_STATS");
    if (!v || !*v) return;
    const double now = seconds_now();
    std::fprintf(stderr,
                 "kivor block stats: rank %d: %zu blocks, %lld packages, work %lld, largest package %lld, %.3f s, "
                 "waited %.3f s for blocks and %.3f s at the end\n",
                 my_rank, my_blocks.size(), packages_followed, work_done, largest_package, now - loop_start,
                 waited_for_blocks, now - loop_end);
    std::fflush(stderr);
}

template <class A>
void sum_ints_over_ranks(A& a) {
    MPI_Allreduce(MPI_IN_PLACE, a.at(1, 1), int(A::total), MPI_INT, MPI_SUM, MPI_COMM_WORLD);
}

}  // namespace

void parallel_start() {
    MPI_Init(nullptr, nullptr);
    MPI_Comm_size(MPI_COMM_WORLD, &n_ranks);
    MPI_Comm_rank(MPI_COMM_WORLD, &my_rank);
    if (my_rank != 0) set_quiet_process(true, " (rank " + std::to_string(my_rank) + ")");
    MPI_Comm_dup(MPI_COMM_WORLD, &ctl_comm);
    progress_latest.assign(std::size_t(n_ranks), 0);
    progress_nreceived.assign(std::size_t(n_ranks), 0);
    if (n_ranks > 1) MPI_Irecv(&announce_in, 1, MPI_INT, MPI_ANY_SOURCE, kInterruptTag, ctl_comm, &announce_recv);
    alive_sends.assign(std::size_t(n_ranks), MPI_REQUEST_NULL);
    last_heard.assign(std::size_t(n_ranks), MPI_Wtime());
    if (n_ranks > 1) {
        MPI_Win_allocate(my_rank == 0 ? MPI_Aint(sizeof(long long)) * (n_ranks + 1) : 0, sizeof(long long),
                         MPI_INFO_NULL, ctl_comm, &block_win_mem, &block_win);
        MPI_Win_lock_all(0, block_win);
        window_copy.assign(std::size_t(n_ranks) + 1, 0);
    }
}

int parallel_end(int status) {
    if (status != 0 && n_ranks > 1) {
        if (status > 128) wait_for_interrupted_ranks(60.0);
        if (ranks_lost) wait_for_stopped_ranks();
        MPI_Abort(MPI_COMM_WORLD, status);
    }
    if (announce_recv != MPI_REQUEST_NULL) {
        MPI_Cancel(&announce_recv);
        MPI_Wait(&announce_recv, MPI_STATUS_IGNORE);
    }
    for (MPI_Request& r : announce_sends) MPI_Wait(&r, MPI_STATUS_IGNORE);
    if (progress_send != MPI_REQUEST_NULL) MPI_Wait(&progress_send, MPI_STATUS_IGNORE);
    for (MPI_Request& r : alive_sends)
        if (r != MPI_REQUEST_NULL) MPI_Request_free(&r);
    if (block_win != MPI_WIN_NULL) {
        MPI_Win_unlock_all(block_win);
        MPI_Win_free(&block_win);
    }
    MPI_Comm_free(&ctl_comm);
    MPI_Finalize();
    return status;
}

void add_work(long long units) {
    work_done += units;
    publish_work();
}

int start_block_sharing(int nphot, int seed, bool resumed, long long done, long long& left_in_block) {
    run_blocks = block_count(nphot);
    first_handed = std::min(kBlocksAhead * n_ranks, run_blocks);
    std::size_t initial = 0;
    for (int b = my_rank; b < first_handed; b += n_ranks) {
        if (!resumed) my_blocks.push_back(b);
        ++initial;
    }
    // Where a resumed rank stands in its blocks after `done` packages of them: in the block before next_pos,
    // with left_in_block packages still to come, or after all of them (left_in_block 0). A backup is written
    // in a block that the rank has started (also before its first package, whose generator it holds), or
    // between two blocks while the rank waits for the next one, when it holds none.
    next_pos = 0;
    left_in_block = 0;
    for (long long cum = 0; resumed && next_pos < my_blocks.size(); ++next_pos) {
        const long long n = block_packages(nphot, my_blocks[next_pos]);
        if (cum + n > done) {
            left_in_block = cum + n - done;
            ++next_pos;
            break;
        }
        cum += n;
    }
    // Every block given to it after the start answered one request, and one was made at the end of every block.
    asked = (my_blocks.size() > initial ? my_blocks.size() - initial : 0) + requests.size();
    blocks_exhausted = false;
    last_published = -1e300;
    // The blocks that the backups of a resumed run record (none in a fresh run) are not handed out again.
    const int mine = int(my_blocks.size());
    std::vector<int> counts(static_cast<std::size_t>(n_ranks)), offsets(static_cast<std::size_t>(n_ranks));
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    int total = 0;
    for (int r = 0; r < n_ranks; ++r) {
        offsets[std::size_t(r)] = total;
        total += counts[std::size_t(r)];
    }
    std::vector<int> all(std::size_t(std::max(total, 1)));
    MPI_Allgatherv(my_blocks.data(), mine, MPI_INT, all.data(), counts.data(), offsets.data(), MPI_INT, MPI_COMM_WORLD);
    block_recorded.assign(std::size_t(run_blocks), 0);
    for (int k = 0; k < total; ++k) {
        const int b = all[std::size_t(k)];
        if (b >= 0 && b < run_blocks) block_recorded[std::size_t(b)] = 1;
    }
    if (my_rank == 0) {
        const long long start = first_handed;
        MPI_Accumulate(&start, 1, MPI_LONG_LONG, 0, 0, 1, MPI_LONG_LONG, MPI_REPLACE, block_win);
        MPI_Win_flush(0, block_win);
    }
    put_state(my_state());
    int run_seed = seed;
    MPI_Bcast(&run_seed, 1, MPI_INT, 0, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    loop_start = seconds_now();
    waited_for_blocks = 0.0;
    packages_followed = 0;
    return run_seed;
}

int next_block() {
    // The end of a block (not the start of the run): a request for another, at the clock as it stands.
    if (asked < next_pos) {
        asked = next_pos;
        if (!blocks_exhausted) {
            requests.push_back(work_done);
            put_state(my_state());
        }
    }
    if (next_pos < my_blocks.size()) return my_blocks[next_pos++];
    const double timeout = rank_timeout();
    const double t0 = MPI_Wtime();
    for (double& t : last_heard) t = std::max(t, t0);
    struct Waited {
        double t0;
        ~Waited() { waited_for_blocks += MPI_Wtime() - t0; }
    } waited{t0};
    for (int turn = 0;; ++turn) {
        if (next_pos < my_blocks.size()) return my_blocks[next_pos++];
        if (requests.empty()) {
            // Nothing given and nothing asked: every block is handed out.
            blocks_exhausted = true;
            put_state(kFinished);
            return kNoBlockLeft;
        }
        if (turn % 16 == 0) {
            poll_countdown = 0;
            if (const int sig = pending_interrupt()) return sig;
            if (my_rank == 0) drain_progress_counts();
            if (const int lost = give_up_on_silent_ranks(timeout)) return lost;
        }
        answer_requests();
        if (next_pos < my_blocks.size() || requests.empty()) continue;
        // The others have done less work than this rank: a short pause, without taking the core from them.
        const timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
}

int pending_interrupt() {
    if (const int mine = interrupt_signal()) {
        announce_to_others(mine);
        return mine;
    }
    // Another rank's announcement, and the signs of life: looked after at every 64th call only, which is
    // often enough between packages and keeps the cost of asking the MPI library out of the package loop.
    if (n_ranks > 1 && --poll_countdown <= 0) {
        poll_countdown = 64;
        keep_in_touch();
        if (received_signal == 0) {
            int flag = 0;
            MPI_Test(&announce_recv, &flag, MPI_STATUS_IGNORE);
            if (flag) received_signal = announce_in;
            if (received_signal == kRanksLost) ranks_lost = true;
        }
    }
    return received_signal;
}

long long packages_done_over_ranks(long long mine) {
    if (n_ranks == 1) return mine;
    if (my_rank != 0) {
        int done = 1;
        if (progress_send != MPI_REQUEST_NULL) MPI_Test(&progress_send, &done, MPI_STATUS_IGNORE);
        if (done) {
            progress_out = mine;
            MPI_Isend(&progress_out, 1, MPI_LONG_LONG, 0, kProgressTag, ctl_comm, &progress_send);
            ++progress_nsent;
        }
        return mine;
    }
    drain_progress_counts();
    long long sum = mine;
    for (int r = 1; r < n_ranks; ++r) sum += progress_latest[std::size_t(r)];
    return sum;
}

long long sum_over_ranks(long long v) {
    if (n_ranks == 1) return v;
    long long total = 0;
    MPI_Allreduce(&v, &total, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    return total;
}

void synchronize_ranks() {
    if (n_ranks > 1) MPI_Barrier(MPI_COMM_WORLD);
}

std::vector<std::string> interrupt_backup_reports(const std::string& mine) {
    if (n_ranks == 1) return {mine};
    if (my_rank != 0) {
        // A short message: sent at once whether rank 0 is there to take it or not. Its buffer outlives a
        // send that is still under way when the wait is given up.
        static std::string out;
        out = mine;
        MPI_Request req;
        MPI_Isend(out.data(), int(out.size()), MPI_CHAR, 0, kBackupReportTag, ctl_comm, &req);
        const double t0 = MPI_Wtime();
        int done = 0;
        MPI_Test(&req, &done, MPI_STATUS_IGNORE);
        while (!done && MPI_Wtime() - t0 < 20.0) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            MPI_Test(&req, &done, MPI_STATUS_IGNORE);
        }
        if (!done) MPI_Request_free(&req);
        return {};
    }
    std::vector<std::string> texts(static_cast<std::size_t>(n_ranks));
    texts[0] = mine;
    int missing = n_ranks - 1;
    const double t0 = MPI_Wtime();
    while (missing > 0 && MPI_Wtime() - t0 < 20.0) {
        int flag = 0;
        MPI_Status st;
        MPI_Iprobe(MPI_ANY_SOURCE, kBackupReportTag, ctl_comm, &flag, &st);
        if (!flag) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        int n = 0;
        MPI_Get_count(&st, MPI_CHAR, &n);
        std::string t(std::size_t(std::max(n, 0)), ' ');
        MPI_Recv(t.data(), n, MPI_CHAR, st.MPI_SOURCE, kBackupReportTag, ctl_comm, MPI_STATUS_IGNORE);
        if (texts[std::size_t(st.MPI_SOURCE)].empty()) --missing;
        texts[std::size_t(st.MPI_SOURCE)] = t.empty() ? "?" : t;
    }
    return texts;
}

int combine_rank_tallies(int nphot_run, int& nphot, double& enphot, CellFreqArray& scatsrc, CellFreqArray& miquant,
                         int nr, int nth2) {
    if (n_ranks == 1) {
        print_block_stats(seconds_now());
        nphot = nphot_run;
        return 0;
    }
    const double loop_end = seconds_now();
    if (const int w = wait_for_all_ranks()) return w;
    print_block_stats(loop_end);
    finish_progress_counts();
    long long mine = nphot_run;
    long long total = 0;
    MPI_Allreduce(&mine, &total, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    if (total > INT_MAX || total < INT_MIN) {
        say("ERROR: the ranks' photon package counts add up to ", double(total), ", more than one run can count");
        stop_code(13);
    }
    nphot = int(total);
    // With no package at all every tally is zero; rank 0's weight 1 keeps them so.
    const double w = total > 0 ? double(nphot_run) / double(total) : (my_rank == 0 ? 1.0 : 0.0);

    std::vector<double> v;
    v.reserve(std::size_t(nr) * std::size_t(nth2) *
              std::size_t(DUST_SPECIES_MAX * DUST_SIZE_MAX + 2 * ifrequencies.freq_nr));
    for_each_tally(nr, nth2, scatsrc, miquant, [&](double& x) { v.push_back(w * x); });
    sum_in_rank_order(v);
    std::size_t k = 0;
    for_each_tally(nr, nth2, scatsrc, miquant, [&](double& x) { x = v[k++]; });

    sum_ints_over_ranks(mcescape.escount);
    sum_ints_over_ranks(photcount.nvisit);
    MPI_Allreduce(MPI_IN_PLACE, &photcount.nskip, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &mcskip.ncross, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &mcskip.ncheck, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &mcskip.nshown, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

    double enphot_total = total > 0 ? enphot * double(nphot_run) / double(total) : enphot;
    MPI_Bcast(&enphot_total, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    enphot = enphot_total;
    return 0;
}

void check_ranks_agree(const char* what, const void* data, std::size_t bytes) {
    if (n_ranks == 1) return;
    // FNV-1a over the bytes; equal data give equal hashes, and different ones almost surely differ.
    std::uint64_t h = fnv1a64(data, bytes);
    std::uint64_t lo = 0, hi = 0;
    MPI_Allreduce(&h, &lo, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(&h, &hi, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    if (lo != hi) {
        say("INTERNAL ERROR: the processes of the parallel run disagree on ", what);
        say("   (all hosts must run the same kivor binary with the same libraries)");
        stop_code(kRanksDisagree);
    }
}

#else  // one process

void parallel_start() {}

int parallel_end(int status) { return status; }

int combine_rank_tallies(int nphot_run, int& nphot, double&, CellFreqArray&, CellFreqArray&, int, int) {
    nphot = nphot_run;
    return 0;
}

void check_ranks_agree(const char*, const void*, std::size_t) {}

long long sum_over_ranks(long long v) { return v; }

void synchronize_ranks() {}

int pending_interrupt() { return interrupt_signal(); }

void add_work(long long units) { work_done += units; }

int start_block_sharing(int, int seed, bool, long long, long long& left_in_block) {
    left_in_block = 0;
    return seed;
}

int next_block() { return kNoBlockLeft; }

std::vector<std::string> interrupt_backup_reports(const std::string& mine) { return {mine}; }

long long packages_done_over_ranks(long long mine) { return mine; }

#endif

}  // namespace kivor
