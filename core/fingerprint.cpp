/*
 * Keeps two process-wide lists of file name, length and content hash: one for model inputs, one
 * for results. Inputs are hashed here by reading the file, and only while recording is on; results
 * arrive with numbers the caller already has. Copies and rewrites change the input list without
 * rereading anything, and work after recording has ended.
 */
#include "core/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivor {

namespace {
bool recording = false;
std::vector<InputFilePrint> prints;
std::vector<InputFilePrint> outputs;

// The pointer goes into the vector, so it is valid only until prints next grows or is cleared.
InputFilePrint* find_print(const std::string& name) {
    for (auto& p : prints)
        if (p.name == name) return &p;
    return nullptr;
}

// Length and hash of a regular file's content; 0 and 0 for anything else (opened without blocking, so
// that a FIFO without a writer does not hold the run up).
InputFilePrint print_of(const std::string& name) {
    InputFilePrint p{name, 0, 0};
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return p;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // An empty regular file therefore gets size 0 with the offset basis as hash, which keeps
        // it distinct from the 0 and 0 of a missing or special file.
        std::uint64_t h = kFnvOffsetBasis;
        std::uint64_t n = 0;
        unsigned char buf[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) break;
            h = fnv1a64(buf, std::size_t(got), h);
            n += std::uint64_t(got);
        }
        p.size = n;
        p.hash = h;
    }
    ::close(fd);
    return p;
}
}  // namespace

std::uint64_t fnv1a64(const void* data, std::size_t n, std::uint64_t h) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The product wraps modulo 2^64; with n = 0 the hash h comes back unchanged.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

void begin_input_fingerprint() {
    prints.clear();
    outputs.clear();
    recording = true;
}

// The entries stay, so they can still be read and updated.
void end_input_fingerprint() { recording = false; }

const std::vector<InputFilePrint>& input_fingerprint() { return prints; }

void note_input_file(const std::string& name) {
    if (!recording || find_print(name)) return;
    prints.push_back(print_of(name));
}

void note_input_file_copy(const std::string& from, const std::string& to) {
    const InputFilePrint* f = find_print(from);
    if (!f) return;
    // Held by value because push_back may reallocate prints and leave f dangling.
    const InputFilePrint copy{to, f->size, f->hash};
    if (InputFilePrint* t = find_print(to))
        *t = copy;
    else
        prints.push_back(copy);
}

InputFilePrint file_print(const std::string& name) { return print_of(name); }

void note_output_file(const std::string& name, std::uint64_t size, std::uint64_t hash) {
    for (auto& o : outputs)
        if (o.name == name) {
            // Overwriting in place keeps the order of first writing.
            o.size = size;
            o.hash = hash;
            return;
        }
    outputs.push_back(InputFilePrint{name, size, hash});
}

void forget_output_file(const std::string& name) {
    std::erase_if(outputs, [&name](const InputFilePrint& o) { return o.name == name; });
}

const std::vector<InputFilePrint>& output_files() { return outputs; }

void note_input_file_rewritten(const std::string& name, std::uint64_t size, std::uint64_t hash) {
    if (InputFilePrint* p = find_print(name)) {
        p->size = size;
        p->hash = hash;
    }
}

}  // namespace kivor
