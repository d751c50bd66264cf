// Helpers of the robustness checks: a runner of the kivor binary with a file size limit or a kill at a
// chosen moment, a writer of small synthetic models, and a scan of the result files for values that are
// not finite numbers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {

// A kivor process started in dir with its standard output going to log (outside dir) and its standard
// error to errlog, by default log + ".err" (to log itself when log is a device, such as /dev/full).
struct Child {
    pid_t pid = -1;
    std::string log;
};

inline std::string error_log_of(const std::string& log) { return log.rfind("/dev/", 0) == 0 ? log : log + ".err"; }

// Start kivor in dir; fsize_limit > 0 sets RLIMIT_FSIZE (bytes) for the child.
inline Child start_kivor(const std::filesystem::path& dir, const std::string& log, long fsize_limit = 0,
                         std::string errlog = "") {
    if (errlog.empty()) errlog = error_log_of(log);
    Child c;
    c.log = log;
    c.pid = fork();
    if (c.pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fe = open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || fe < 0) _exit(126);
        dup2(fd, 1);
        dup2(fe, 2);
        close(fd);
        close(fe);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (fsize_limit > 0) {
            struct rlimit rl {
                rlim_t(fsize_limit), rlim_t(fsize_limit)
            };
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        execl(KIVOR_BINARY, KIVOR_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    return c;
}

// Wait for the child; the exit status as run_kivor reports it (128 + signal for a killed process).
inline int wait_kivor(const Child& c) {
    int st = 0;
    while (waitpid(c.pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Run kivor to its end (killed after timeout_s), optionally under a file size limit.
inline RunResult run_kivor_limited(const std::filesystem::path& dir, long fsize_limit, int timeout_s = 120) {
    const std::string log = dir.string() + ".log";
    Child c = start_kivor(dir, log, fsize_limit);
    const auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    RunResult r;
    for (;;) {
        const pid_t w = waitpid(c.pid, &st, WNOHANG);
        if (w == c.pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(timeout_s)) {
            kill(c.pid, SIGKILL);
            r.status = wait_kivor(c);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.output = read_file(log);
    r.errors = read_file(error_log_of(log));
    std::filesystem::remove(log);
    std::filesystem::remove(error_log_of(log));
    return r;
}

// ---------------------------------------------------------------- synthetic models

constexpr double kAU = 1.496e13;
constexpr double kRsun = 6.96e10;
constexpr double kMsun = 1.99e33;
constexpr double kParsec = 3.08572e18;

inline double planck(double t, double nu) { return 1.47455e-47 * nu * nu * nu / std::expm1(4.7989e-11 * nu / t); }

inline std::string g17(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// A model on a spherical grid of nr radii from rin to rout and nth theta points of the upper half
// (mirrored), with the frequency grid nu, one or two dust species of the given opacities, a density per
// species and cell, and a star of radius rstar and temperature tstar (tstar = 0: a dark star, L_star = 0).
struct ModelSpec {
    int nr = 8;
    int nth = 4;
    double rin = 1.0 * kAU, rout = 30.0 * kAU;
    std::vector<double> nu;  // empty: 24 frequencies from 1e11 to 3e15 Hz, increasing
    struct Species {
        double kabs = 1000.0, ksca = 0.0;       // cm^2/g at every frequency...
        std::function<double(double)> kabs_nu;  // ...unless given as a function of the frequency
    };
    std::vector<Species> species{Species{}};
    // density of species ispec (0-based) in cell (ir, it), 1-based, it = 1 at the pole
    std::function<double(int, int, int)> rho = [](int, int, int) { return 1e-20; };
    double rstar = kRsun, tstar = 5800.0;
    std::string kivor_inp = "nphot = 2000\n";
    std::map<std::string, std::string> extra;  // further files: name -> content

    std::vector<double> frequencies() const {
        if (!nu.empty()) return nu;
        std::vector<double> v;
        for (int i = 0; i < 24; ++i) v.push_back(1e11 * std::pow(3e15 / 1e11, i / 23.0));
        return v;
    }
    std::vector<double> radii() const {
        std::vector<double> r;
        const double q = std::pow(rout / rin, 1.0 / nr);
        for (int i = 0; i < nr; ++i) r.push_back(rin * std::pow(q, i + 0.5));
        return r;
    }
    std::vector<double> thetas() const {
        std::vector<double> t;
        for (int i = 0; i < nth; ++i) t.push_back((i + 0.5) * (1.5707963267948966 / nth));
        return t;
    }

    void write(const std::filesystem::path& dir) const {
        const auto f = frequencies();
        std::string s = std::to_string(nr) + "\n";
        for (double r : radii()) s += g17(r) + "\n";
        write_file(dir / "radius.inp", s);
        s = std::to_string(nth) + " 1\n";
        for (double t : thetas()) s += g17(t) + "\n";
        write_file(dir / "theta.inp", s);
        s = std::to_string(f.size()) + "\n";
        for (double v : f) s += g17(v) + "\n";
        write_file(dir / "frequency.inp", s);
        s = "1\n" + std::to_string(species.size()) + "\n--------\n";
        for (std::size_t i = 0; i < species.size(); ++i) s += "-1\n" + std::to_string(i + 1) + "\n--------\n";
        write_file(dir / "dustopac.inp", s);
        for (std::size_t i = 0; i < species.size(); ++i) {
            const Species& sp = species[i];
            std::string o = std::to_string(f.size()) + " 1\n";
            for (double v : f) o += g17(sp.kabs_nu ? sp.kabs_nu(v) : sp.kabs) + "\n";
            for (std::size_t k = 0; k < f.size(); ++k) o += g17(sp.ksca) + "\n";
            write_file(dir / ("dustopac_" + std::to_string(i + 1) + ".inp"), o);
        }
        s = std::to_string(species.size()) + " " + std::to_string(nr) + " " + std::to_string(nth) + " 1\n";
        for (std::size_t i = 0; i < species.size(); ++i)
            for (int ir = 1; ir <= nr; ++ir)
                for (int it = 1; it <= nth; ++it) s += g17(rho(int(i), ir, it)) + "\n";
        write_file(dir / "dustdens.inp", s);
        write_file(dir / "starinfo.inp", "1\n" + g17(rstar) + "\n" + g17(kMsun) + "\n");
        s = std::to_string(f.size()) + "\n";
        for (double v : f) {
            const double flux =
                tstar > 0.0 ? 3.141592653589793 * planck(tstar, v) * rstar * rstar / (kParsec * kParsec) : 0.0;
            s += g17(v) + " " + g17(flux) + "\n";
        }
        write_file(dir / "starspectrum.inp", s);
        write_file(dir / "kivor.inp", kivor_inp);
        for (const auto& [name, content] : extra) write_file(dir / name, content);
    }
};

// ---------------------------------------------------------------- scan of the results

// The files a run writes as its results.
inline const std::vector<std::string>& result_file_names() {
    static const std::vector<std::string> names = {"dusttemp.info",    "dusttemp_final.dat", "dusttemp_mc.dat",
                                                   "spectrum_all.dat", "scatsource.dat",     "meanint_quantum.dat",
                                                   "photstat.info",    "diffusion.info",     "radius_i.dat",
                                                   "theta_i.dat",      "statistics.dat",     "dustdens.inp"};
    return names;
}

// Every number-like item of every result file in dir that is not a finite number ("nan", "inf", "-inf",
// "Infinity", or a value beyond the double range), as "file: item" texts; empty when all are finite.
inline std::vector<std::string> nonfinite_items(const std::filesystem::path& dir) {
    std::vector<std::string> bad;
    for (const std::string& name : result_file_names()) {
        if (!std::filesystem::is_regular_file(dir / name)) continue;
        const std::string text = read_file(dir / name);
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            const std::size_t b = i;
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (b == i) break;
            std::string tok = text.substr(b, i - b);
            std::string low;
            for (char c : tok) low += char(std::tolower(static_cast<unsigned char>(c)));
            bool fine = low.find("nan") == std::string::npos && low.find("inf") == std::string::npos;
            if (fine) {
                for (char& c : tok)
                    if (c == 'd' || c == 'D') c = 'e';
                // The fixed format writes exponents beyond 99 without the letter: 0.1234567890123-100.
                const std::size_t sign = tok.find_last_of("+-");
                if (sign != std::string::npos && sign > 0 && std::isdigit(static_cast<unsigned char>(tok[sign - 1])))
                    tok.insert(sign, "e");
                char* end = nullptr;
                const double v = std::strtod(tok.c_str(), &end);
                fine = end == tok.c_str() + tok.size() && std::isfinite(v);
            }
            if (!fine && bad.size() < 20) bad.push_back(name + ": " + text.substr(b, i - b));
        }
    }
    return bad;
}

}  // namespace kivor::test
