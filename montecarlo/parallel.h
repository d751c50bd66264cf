// Parallel runs: one model computed by N processes (MPI ranks) started as `mpirun -np N kivor`.
//
// Every rank reads the same input and makes the same preparation. The nphot packages of a Monte Carlo run
// are shared by the ranks; rank r runs a Monte Carlo run of its own (with the package energy of a run of
// nphot_r packages, nphot_r its nominal share, and temperatures that follow its own absorptions), and
// after the package loop the tallies of all ranks are combined into those of one run of nphot packages.
// The packages come in blocks (block_packages), each with its own random sequence (block_seed), handed
// out one by one as the ranks become free (next_block), so that no rank idles while packages remain.
// Everything after that (final temperatures, spectra, diffusion fix-up, vertical structure) is computed
// from the combined tallies, identically on every rank, so that the next Monte Carlo run starts from the
// same model everywhere. Only rank 0 prints and writes the result files; the others are quiet processes (ffio.h).
// Each rank writes its own safety backups (backup.cpp).
//
// Without the build option KIVOR_MPI the same functions exist with one rank: rank 0 of 1, all packages on
// it, the combination a no-op. With one rank the parallel build behaves exactly as the serial one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/state.h"

namespace kivor {

// Start of the process: joins the parallel job (MPI_Init) and makes every rank but rank 0 a quiet
// process, whose lines are led by " (rank r)" when they are released after a stop.
void parallel_start();

// End of the process with the exit status of kivor_main. A normal end (status 0) leaves the job in order
// (MPI_Finalize) and returns 0. A stop ends the whole job: with more than one rank MPI_Abort(status) is
// called, which does not return; with one rank the job is left in order and status is returned. After an
// interrupt (status 128 + signal) the rank first waits, for at most a minute, until every rank has
// written its backup and come here too, so that no rank is ended in the middle of its backup; after a
// stop for a lost rank (kRanksLost) it waits until every other rank has stopped too or has been silent for
// the rank timeout.
int parallel_end(int status);

// Number of ranks N of the job and the index r = 0..N-1 of this process (1 and 0 before
// parallel_start and without KIVOR_MPI).
int rank_count();
int rank_index();

// Packages of rank `rank` of `nranks` for a run of nphot packages: nphot / nranks, and one more on the
// first nphot % nranks ranks, so that the shares differ by at most one and add up to nphot. nphot <= 0
// stays with rank 0 (the others get 0). The one-argument form is this process's share.
int rank_packages(int nphot, int rank, int nranks);
int rank_packages(int nphot);

// Seed variable of rank `rank` for the keyword seed iseed. Rank 0 keeps iseed exactly. Rank r > 0 gets
// -(1 + h mod 2147483562), where h is the 64-bit mixing function of splitmix64 applied to the 64-bit
// word (iseed as an unsigned 32-bit pattern) * 2^32 + r: always a valid negative seed of ran2
// (-2147483562 .. -1, so that the generator starts a fresh sequence from it), different for neighbouring
// ranks and seeds. The one-argument form is this process's seed.
int rank_seed(int iseed, int rank);
int rank_seed(int iseed);

// ---- Blocks of packages (more than one rank)
//
// The nphot packages of a run form nblocks = block_count(nphot) blocks, block b = 0..nblocks-1 of
// block_packages(nphot, b) packages, in order: each block takes max(m, R / (32 N)) of the R packages that
// the blocks before it leave, m = max(1, nphot / (1024 N)), and the last one the rest; the blocks shrink as
// the run nears its end (about 32 N (1 + ln 32) of them), so that the ranks end close together. They stay
// small from the start: on a very thick disk most of the work is in a few hundred long packages, and a rank
// that meets one cannot give away the rest of its block nor the blocks it holds besides. A package's
// random numbers come from the sequence of its block, which starts from block_seed(s, b), s the seed of
// rank 0 at the start of the run.
//
// Which rank follows which block is decided on a clock of work done, not of time, so that a run's results
// do not depend on timing: every rank counts its work (work_clock, in flights: every flight of a package,
// and kWorkPerPackage for the launch and end of each package). Rank r starts with the blocks r, N + r, ...
// (kBlocksAhead of them), and at the end of every block it asks for another, at its clock f then; it goes
// on with the blocks it holds meanwhile. The requests are answered in the order of their clocks (the lower
// rank first among equals), each with the next block, so a request is answered once every other rank has
// done more work than f (or as much and has a higher index) and has no older request open, or has no block
// left to ask for. A rank therefore waits only when it has done all the blocks it holds while another rank
// lags on the clock by more than the kBlocksAhead - 1 blocks it held besides the one it was in; with ranks
// of the same speed that does not happen (on a loaded machine, bench/RESULTS.md, the waits for a block
// took 6-9 % of the ranks' time with one block at a time, 3-6 % with two, 2-4 % with four, at one load). The clock
// values and open requests live in a window of MPI one-sided memory on rank 0, with the counter of
// handed-out blocks (MPI_Fetch_and_op). The same seed and rank count give the same results run after run,
// and a run resumed from backups gives those of the uninterrupted run: each rank's backup holds the record
// of its blocks, its clock and its open requests (block_record_text), and the resumed ranks hand out, in
// the same order, the blocks that no backup records. The temperatures follow the absorptions of the rank
// that does them, so the results differ between rank counts (by the Monte Carlo noise); one rank does not
// use blocks and gives the results of the serial program.
int block_count(int nphot);
int block_packages(int nphot, int block);
inline constexpr int kBlocksAhead = 4;
// Seed variable of block b for the run seed s: -(1 + h mod 2147483562), h the splitmix64 mix of
// (s as an unsigned 32-bit pattern) * 2^32 + b, xor-ed with a constant that keeps it apart from rank_seed.
int block_seed(int s, int block);

// Start of a run's package loop on every rank together (N > 1): nphot the run's packages, seed this rank's
// seed at the start of the run (rank 0's is the one the blocks take). A fresh run starts with an empty
// record (clear_block_record) and is given its first blocks here; a resumed one (`resumed`, its record
// restored from its backup) has done `done` packages of its blocks, and left_in_block receives the packages
// still to come of the block its backup was written in (0 when it was written between two blocks).
// Returns the run seed of the blocks.
int start_block_sharing(int nphot, int seed, bool resumed, long long done, long long& left_in_block);
// The next block of this rank (after the end of one, a request for another is made first): one it holds
// at once, else, once a request is answered, its index; kNoBlockLeft when it holds none and every block
// has been handed out; or (the wait then given up) the signal of an interrupt or kRanksLost, as
// combine_rank_tallies.
int next_block();
inline constexpr int kNoBlockLeft = -2;
// Work of this rank's run so far, and units of it done (the flights of the packages count themselves; the
// package loop calls end_package_work at the end of each package, which adds kWorkPerPackage, about the
// cost of a package's launch in flights, and keeps the largest work of one package for the statistics that
// combine_rank_tallies prints). While it follows packages, a rank also answers its open requests here.
long long work_clock();
void add_work(long long units);
void end_package_work();
inline constexpr long long kWorkPerPackage = 16;
// The record of this rank's blocks for its backups: "blocks v2 <clock> <n> <b1> ... <bn> <m> <f1> ... <fm>"
// (the blocks it was given, in order, and the clocks of its m open requests), empty with one rank;
// restore_block_record reads it back (false for a damaged text, or one of the earlier form without "v2",
// whose blocks were laid out otherwise), and block_record_packages is the number of packages of the
// recorded blocks.
void clear_block_record();
std::string block_record_text();
bool restore_block_record(const std::string& text);
long long block_record_packages(int nphot);

// Name of a file that every rank writes for itself: stem + suffix with one rank, stem + "_r<r>" + suffix
// with more (kivor_save.info, kivor_save_r3.info).
std::string rank_file_name(const std::string& stem, const std::string& suffix);

// Combine the tallies of the ranks after their package loops. nphot_run is this rank's package count
// (after a restart: the one its backup restored); nphot receives the total over all ranks. With weights
// w_r = nphot_r / nphot, enerabs, scatsrc and miquant become sum_r w_r x_r (added in rank order, so the
// result is the same on every rank and in every run of the same N); the escape counts, the cell visit
// counts (photcount.nvisit) and the skipped-package count are summed; enphot becomes the energy of a
// package of a run of nphot packages, enphot_0 nphot_0 / nphot (rank 0's values, the same on every
// rank). nr and nth2 bound the cells that hold tallies. With one rank only nphot = nphot_run is set.
// Returns 0 when the tallies were combined, or the signal of an interrupt (pending_interrupt) that came
// while this rank waited for the others: then nothing is combined, and the run stops. A rank that waits
// and hears nothing from another rank for rank_timeout() seconds (a process that was stopped or has died)
// gives up the wait: it prints an ERROR naming the silent ranks, tells the other ranks, and returns
// kRanksLost.
// With the environment variable KIVOR_BLOCK_STATS set (not empty), every rank writes, once the ranks'
// package loops have ended, one line on standard error of its blocks, packages and work in the run, its
// longest package and its waits (README, "Parallel runs (MPI)"); a job of one rank too. Nothing else
// changes with it.
int combine_rank_tallies(int nphot_run, int& nphot, double& enphot, CellFreqArray& scatsrc, CellFreqArray& miquant,
                         int nr, int nth2);
inline constexpr int kRanksLost = -1;

// Seconds that a rank waiting for the others at the end of the packages accepts without any sign of life
// from one of them: the environment variable KIVOR_RANK_TIMEOUT when it holds a positive number, else 600.
// Every rank sends a sign of life about once a second while it follows packages (also inside a long
// package) or waits.
double rank_timeout();

// After the safety backup of an interrupt: every rank tells rank 0 what it has written (`mine`, e.g.
// "before photon package 1200 written to kivor_save_r2_e.dat"). Rank 0 returns the texts of all ranks,
// index r for rank r (its own at 0), waiting at most 20 s in all for the others; a rank that has told
// nothing by then has an empty text. The other ranks return an empty list; one rank returns {mine}.
std::vector<std::string> interrupt_backup_reports(const std::string& mine);

// The sum of v over all ranks (v itself with one rank). Every rank must call it.
long long sum_over_ranks(long long v);

// Wait until every rank has come here (nothing with one rank).
void synchronize_ranks();

// Interrupts (core/interrupt.h) of a parallel job: the signal that asked this process to stop, or, in a
// job of several ranks, one that another rank has received and announced; 0 if none. A rank that finds a
// signal of its own announces it to the others, so that every rank writes its backup (with the package
// it is following, if any) and stops, whichever of them the signal reached. kRanksLost when another
// rank has found a rank without sign of life: this rank then stops as well, with a backup (after the
// stop, parallel_end waits until every rank that is not lost has stopped too, so that the end of the job
// cuts no backup short). Cheap enough to be called between packages and every few hundred flights.
int pending_interrupt();

// Packages done by all ranks together, as far as this process knows: on rank 0 its own count `mine` plus
// the latest counts the other ranks have sent it; on the others `mine`, which they send to rank 0
// without waiting (for the progress display). Call it at most a few times a second.
long long packages_done_over_ranks(long long mine);

// Stop (code 91600, with a message naming `what`) unless `bytes` bytes at `data` are the same on every
// rank: the model that the next Monte Carlo run starts from must agree everywhere. Nothing with one rank.
void check_ranks_agree(const char* what, const void* data, std::size_t bytes);

}  // namespace kivor
