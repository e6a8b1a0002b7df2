/*
 * Makes a plan's secret, signs a job's result with it and checks that signature before the result
 * is used. make_plan_key must have run first; sign_job_result then reads the key back, digests the
 * bytes of result.json and writes the digest beside it. checked_job_result gets a key already
 * read, computes the digest again and hands out the text only on a match. The steps share nothing
 * but these files, and a failure is a false return with its reason.
 */
#include "digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"

const char* const plan_key_name = "plan.key";
const char* const result_digest_name = "result.digest";

namespace {

constexpr size_t key_bytes = 32;

// Only a file that cannot be opened gives false; an empty one gives true and an empty text.
bool read_all(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Each field with its length first, so that no two lists of fields give one message.
void field(std::string* m, const std::string& v) {
    uint64_t n = v.size();
    // Eight bytes, low byte first, whatever the length. The fields "ab", "c" begin with 2 and "a",
    // "bc" with 1, though both join to "abc".
    for (int i = 0; i < 8; i++) *m += static_cast<char>(n >> (8 * i) & 0xff);
    *m += v;
}

}  // namespace

bool make_plan_key(const std::string& path, std::string* err) {
    unsigned char raw[key_bytes];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        *err = std::string("getrandom: ") + std::strerror(errno);
        return false;
    }
    // O_EXCL makes an existing path an error, so a key already in use is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *err = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = hex(raw, sizeof raw) + "\n";
    // The umask may have taken bits from the mode given to open; fchmod sets exactly 0600 before
    // the secret is written. A short write counts as a failure.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) *err = "cannot write " + path + ": " + std::strerror(errno);
    // close can report a write error that came late; the test of ok keeps an earlier reason from
    // being replaced.
    if (close(fd) != 0 && ok) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        ok = false;
    }
    // A partial file left here would make the next attempt fail on O_EXCL.
    if (!ok) unlink(path.c_str());
    return ok;
}

bool read_plan_key(const std::string& path, std::string* key, std::string* err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *err = "cannot read the plan's key " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // 64 digits, a newline and one byte to spare: a longer file fills all 66 and fails the length
    // check below.
    char buf[2 * key_bytes + 2];
    // The mode is taken from the open descriptor, so it belongs to the very file that is read,
    // even if the path is replaced meanwhile.
    ssize_t n = fstat(fd, &st) == 0 ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    if (n < 0 || !S_ISREG(st.st_mode)) {
        *err = "cannot read the plan's key " + path;
        return false;
    }
    // Any right of the group or of others refuses the key: 0640 & 077 is 040. A mode of 0400
    // passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *err = "the plan's key " + path + " is open to others (mode " + mode + "): refused";
        return false;
    }
    std::string text(buf, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() != 2 * key_bytes || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *err = path + " is not a plan's key";
        return false;
    }
    *key = text;
    return true;
}

std::string job_digest(const std::string& key, const std::string& candidate, const std::string& case_name, int job,
                       const std::string& result) {
    std::string m;
    field(&m, candidate);
    field(&m, case_name);
    field(&m, std::to_string(job));
    field(&m, result);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The key is the 64 hexadecimal characters as text, not the 32 bytes they encode; signing and
    // checking must both use that form.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(m.data()),
             m.size(), md, &len) == nullptr)
        return "";
    return hex(md, len);
}

bool digest_matches(const std::string& a, const std::string& b) {
    // The empty string is what job_digest returns on failure, so it must match nothing. The sizes
    // are compared first because CRYPTO_memcmp reads a.size() bytes of both.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool sign_job_result(const std::string& out_dir, const std::string& dir, const std::string& candidate,
                     const std::string& case_name, int job, std::string* err) {
    std::string key, result;
    if (!read_plan_key(out_dir + "/" + plan_key_name, &key, err)) return false;
    if (!read_all(dir + "/result.json", &result)) {
        *err = "no result in " + dir;
        return false;
    }
    const std::string digest = job_digest(key, candidate, case_name, job, result);
    if (digest.empty() || !write_whole(dir + "/" + result_digest_name, digest + "\n")) {
        *err = "cannot write " + dir + "/" + result_digest_name;
        return false;
    }
    return true;
}

bool checked_job_result(const std::string& key, const std::string& dir, const std::string& candidate,
                        const std::string& case_name, int job, std::string* result, bool* missing, std::string* why) {
    *missing = false;
    std::string text, digest;
    if (!read_all(dir + "/result.json", &text)) {
        *missing = true;
        *why = "no result.json in " + dir;
        return false;
    }
    if (!read_all(dir + "/" + result_digest_name, &digest)) {
        *why = "its result has no digest (" + std::string(result_digest_name) + ")";
        return false;
    }
    if (!digest.empty() && digest.back() == '\n') digest.pop_back();
    // Candidate, case and job come from the caller, not from the folder: job 3's two files copied
    // into job 4's folder are checked with 4 and do not match.
    if (!digest_matches(digest, job_digest(key, candidate, case_name, job, text))) {
        *why = "its result does not match its digest: rewritten, or not this job's";
        return false;
    }
    *result = text;
    return true;
}
