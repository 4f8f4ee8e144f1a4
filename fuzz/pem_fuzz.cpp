// Fuzzes start-up's loading of the certificate chain and private key files.
// The first input byte chooses whether one file holds both (as an operator
// may configure) and how long a line of text precedes each file's content,
// which moves the content across the reader's buffer boundary. Otherwise the
// chain file is the input up to its first NUL byte and the key file the rest.
// Invariants: loading gives a context or an error of printable ASCII (file
// contents are quoted before they reach a terminal), leaves the OpenSSL error
// queue empty and keeps no descriptor open; a chain file the reader rejects
// fails loading with the reader's own text; the blocks the reader returns,
// written out again as PEM, read back the same.

#include "app/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace oskrel;

namespace {

/** An in-memory file that the loader opens by path, as it would a file on disk. */
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("pem_fuzz", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {
        if (fd_ < 0) std::abort();
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    const std::string& write(std::string_view contents) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = ::pwrite(fd_, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

MemoryFile& chain_file() {
    static MemoryFile* const file = new MemoryFile();
    return *file;
}
MemoryFile& key_file() {
    static MemoryFile* const file = new MemoryFile();
    return *file;
}
MemoryFile& rewritten_file() {
    static MemoryFile* const file = new MemoryFile();
    return *file;
}

/** The lowest free descriptor number: it moves when a descriptor is left open. */
int lowest_free_descriptor() {
    const int fd = ::dup(STDERR_FILENO);
    if (fd < 0) std::abort();
    ::close(fd);
    return fd;
}

bool is_printable_ascii(std::string_view text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

/** Every block up to the end or the first error; the error text, if any, in `error`. */
std::vector<PemBlock> read_blocks(const std::string& path, std::optional<std::string>& error) {
    std::vector<PemBlock> blocks;
    auto reader = PemReader::open(path);
    if (!reader) std::abort();
    for (;;) {
        auto block = reader->next();
        if (!block) {
            error = block.error().message;
            return blocks;
        }
        if (!*block) return blocks;
        blocks.push_back(std::move(**block));
    }
}

std::string to_pem(const std::vector<PemBlock>& blocks) {
    std::string out;
    for (const PemBlock& block : blocks) {
        out += "-----BEGIN " + block.label + "-----\n";
        std::string base64(4 * ((block.der.size() + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), block.der.data(),
                        static_cast<int>(block.der.size()));
        for (std::size_t at = 0; at < base64.size(); at += 64) out += base64.substr(at, 64) + "\n";
        out += "-----END " + block.label + "-----\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool one_file = (data[0] & 1) != 0;
    // Up to a little over PEM_READ_BUFFER_SIZE, in steps that are not a power of two.
    const std::string lead(static_cast<std::size_t>(data[0] >> 1) * 67, 'x');
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string chain_text = lead + "\n" + std::string(one_file ? rest : rest.substr(0, nul));
    const std::string key_text =
        lead + "\n" + std::string(one_file || nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

    const std::string& chain_path = chain_file().write(chain_text);
    const std::string& key_path = one_file ? chain_path : key_file().write(key_text);

    const int free_before = lowest_free_descriptor();
    const auto loaded = load_tls_acceptor(chain_path, key_path);
    if (lowest_free_descriptor() != free_before || ERR_peek_error() != 0) std::abort();
    if (loaded) {
        if (!*loaded) std::abort();
    } else {
        const Error& error = loaded.error();
        if (error.message.empty() || !is_printable_ascii(error.message)) std::abort();
        for (const std::string& cause : error.causes)
            if (!is_printable_ascii(cause)) std::abort();
    }

    std::optional<std::string> chain_error;
    const std::vector<PemBlock> blocks = read_blocks(chain_path, chain_error);
    if (chain_error && (loaded || loaded.error().message != *chain_error)) std::abort();

    std::optional<std::string> rewritten_error;
    if (read_blocks(rewritten_file().write(to_pem(blocks)), rewritten_error) != blocks || rewritten_error)
        std::abort();
    return 0;
}
